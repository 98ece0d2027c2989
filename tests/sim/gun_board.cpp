/*
 * Lays out the bytes a simulated gun board sends and drives a BoxSim through gun scenarios.
 * AddTransaction and FuellingScript change a gun's model only through BoxSim::Edit; the script
 * does so from its own thread and announces each step with a status list. TransactionFaults
 * becomes the box's 0x17 handler: it finds the requested record in a copy of the gun, then
 * answers, drops or postpones the reply for (gun, number) pairs registered once. Late replies go
 * out from threads that its destructor joins.
 */
#include "sim/gun_board.h"

namespace veltora::sim {
namespace {

// Appends the low `width` bytes of v, least significant first: le(b, 0x1234, 2) appends 34 12.
void le(Bytes& b, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes GunReport(int gun, std::uint16_t type, std::uint8_t byte4, const Bytes& data) {
  // After the type (high byte first) and byte4, the data length travels as a single byte.
  Bytes b = {static_cast<std::uint8_t>(gun), 0x25, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             byte4, static_cast<std::uint8_t>(data.size())};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void SendGunReport(BoxSim& box, int gun, std::uint16_t type, std::uint8_t byte4, const Bytes& data) {
  box.SendFrame(GunReport(gun, type, byte4, data));
}

std::array<std::uint8_t, 28> TankRecord(const TankReading& r) {
  std::array<std::uint8_t, 28> out{};
  std::size_t at = 0;
  // Fields are big-endian: two channels of five fields (20 bytes) plus two temperature pairs (8
  // bytes) fill the 28.
  auto put = [&out, &at](std::uint16_t v) {
    out[at++] = static_cast<std::uint8_t>(v >> 8);
    out[at++] = static_cast<std::uint8_t>(v);
  };
  for (const TankLevel* c : {&r.ch1, &r.ch2}) {
    put(c->state);
    put(c->margin);
    put(c->volume);
    put(c->high);
    put(c->low);
  }
  put(r.t1State);
  // A signed value goes out as its 16-bit two's complement, so -150 becomes FF 6A.
  put(static_cast<std::uint16_t>(r.t1));
  put(r.t2State);
  put(static_cast<std::uint16_t>(r.t2));
  return out;
}

Bytes RecordBytes(const Transaction& t) {
  Bytes b;
  le(b, t.index, 4);
  le(b, t.amount, 4);
  le(b, t.volume, 4);
  le(b, t.price, 4);
  le(b, t.time, 4);
  b.push_back(t.ways);
  b.push_back(t.cardType);
  le(b, t.precision, 2);
  le(b, t.devId, 2);
  le(b, t.duration, 2);
  le(b, t.cardNum, 2);
  // Zero half-words pad the layout to exactly 64 bytes; moving any field shifts everything after
  // it.
  le(b, 0, 2);
  le(b, t.cardAfter, 4);
  le(b, t.cardBefore, 4);
  b.insert(b.end(), t.cardId.begin(), t.cardId.end());
  le(b, t.payId, 4);
  le(b, t.latitude, 4);
  le(b, t.longitude, 4);
  le(b, t.oilType, 2);
  le(b, 0, 2);
  le(b, t.boardId, 4);
  return b;
}

void AddTransaction(BoxSim& box, int gun, const Transaction& t) {
  box.Edit(gun, [&t](Gun& g) {
    g.transactions[t.index] = RecordBytes(t);
    // Only an idle gun (state 1) shows the new number as its value; the record itself replaces any
    // record already stored under that index.
    if (g.state == 1) g.value = t.index;
  });
}

// ---- Fuelling script.
FuellingScript::FuellingScript(BoxSim& box, int gun) : box_(box), gun_(gun) {}

FuellingScript::~FuellingScript() {
  // run checks stop_ between lists, so the join waits at most for the list and tick in progress.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void FuellingScript::Start(const Fuelling& f, int times) {
  done_ = false;
  thread_ = std::thread([this, f, times] { run(f, times); });
}

std::vector<Transaction> FuellingScript::made() const {
  std::lock_guard<std::mutex> g(lock_);
  return made_;
}

void FuellingScript::run(Fuelling f, int times) {
  // Each list sets state, sub-state and value in one edit, announces them, then sleeps one tick.
  auto list = [this, &f](std::uint8_t state, std::uint8_t sub, std::uint32_t value) {
    box_.Edit(gun_, [state, sub, value](Gun& g) {
      g.state = state;
      g.subState = sub;
      g.value = value;
    });
    box_.SendStatusList();
    std::this_thread::sleep_for(f.tick);
  };
  for (int k = 0; k < times && !stop_; ++k) {
    const Gun now = box_.GunCopy(gun_);
    // This is the highest stored number, or 0 when the board holds none; this fuelling's record
    // takes the next number.
    const std::uint32_t newest = now.transactions.empty() ? 0 : now.transactions.rbegin()->first;
    list(1, 0, newest);
    std::uint32_t volume = 0;
    for (int s = 1; s <= f.steps && !stop_; ++s) {
      volume = s * f.volumeStep;
      // Example: a step of 800 with stopVolume 3000 gives 800, 1600, 2400, then 3200 clamped to
      // 3000, after which the loop breaks.
      if (f.stopVolume && volume >= f.stopVolume) volume = f.stopVolume;
      list(2, f.subState, volume);
      if (f.stopVolume && volume == f.stopVolume) break;
    }
    Transaction t;
    t.index = newest + 1;
    t.volume = volume;
    t.price = f.price;
    t.precision = f.precision;
    const std::uint64_t money = std::uint64_t{volume} * f.price;  // millionths
    // Example: 2000 thousandths of a litre at 7000 gives 14000000 millionths, so 1400 at precision
    // 2, 14000 at precision 3 and 14 otherwise.
    t.amount = static_cast<std::uint32_t>(f.precision == 3 ? money / 1000 : f.precision == 2 ? money / 10000 : money / 1000000);
    t.time = 1719769502 + t.index * 60;
    t.devId = static_cast<std::uint16_t>(gun_);
    t.boardId = f.boardId;
    t.ways = 0x05;
    box_.Edit(gun_, [&t](Gun& g) { g.transactions[t.index] = RecordBytes(t); });
    {
      std::lock_guard<std::mutex> g(lock_);
      // Held under lock_ so that made() may copy the list from the test thread while this runs.
      made_.push_back(t);
    }
    for (int s = 0; s < f.finishedLists && !stop_; ++s) list(3, 0, 0);
    list(1, 0, t.index);
  }
  done_ = true;
}

// ---- Faults on transaction replies.
TransactionFaults::TransactionFaults(BoxSim& box) : box_(box) {
  box_.SetHandler(0x17, [this](BoxSim& b, const Bytes& q) { return answer(b, q); });
}

TransactionFaults::~TransactionFaults() {
  box_.SetHandler(0x17, nullptr);
  // The handler is cleared first so no new late thread starts while these are joined; each join
  // lasts out its thread's delay.
  for (auto& t : lateThreads_) t.join();
}

void TransactionFaults::DropOnce(int gun, std::uint32_t number) {
  std::lock_guard<std::mutex> g(lock_);
  drop_.insert({gun, number});
}

void TransactionFaults::LateOnce(int gun, std::uint32_t number, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(lock_);
  delay_[{gun, number}] = delay;
}

std::vector<Reply> TransactionFaults::answer(BoxSim& box, const Bytes& q) {
  const int gun = q[0];
  const std::uint32_t low = (q[2] << 8) | q[3];
  const Gun g = box.GunCopy(gun);
  // The newest stored number with these low 16 bits.
  const Bytes* record = nullptr;
  std::uint32_t number = 0;
  // Iteration is ascending, so the last match wins: with 0x00001 and 0x10001 stored, a request for
  // 0001 finds 0x10001.
  for (const auto& [n, r] : g.transactions)
    if ((n & 0xFFFF) == low) record = &r, number = n;
  if (!g.present) return {{{0x66, 0x80, 0x77}, false}};
  if (!record) return {{{static_cast<std::uint8_t>(gun), 0x97, 0x22}, false}};
  Bytes body = {static_cast<std::uint8_t>(gun), 0x17, q[2], q[3], 64};
  body.insert(body.end(), record->begin(), record->end());
  std::lock_guard<std::mutex> l(lock_);
  // erase succeeds once per registered pair, so only the first request is dropped; an empty reply
  // list sends nothing.
  if (drop_.erase({gun, number})) {
    ++dropped_;
    return {};
  }
  if (auto d = delay_.find({gun, number}); d != delay_.end()) {
    const auto wait = d->second;
    delay_.erase(d);
    lateThreads_.emplace_back([this, &box, body, wait] {
      std::this_thread::sleep_for(wait);
      // The box sends the body with its CRC after the wait, and the reply is counted only then.
      box.SendFrame(body);
      ++late_;
    });
    return {};
  }
  return {{body, false}};
}

}  // namespace veltora::sim
