// The five in-process buses and every topic of the service.
//
// Delivery: a publish takes its bus's lock, calls each handler of the topic in
// subscription order on the publisher's thread, and returns when the last one
// has. A handler must not publish on the bus it was called from (the publish
// is dropped with an error line); it hands long work to a task of its own.
// An exception from one handler is logged and the remaining handlers still run.
//
// Each topic constant carries its bus in its type, so a topic cannot be
// published on the wrong bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltora::eventbus {

enum class BusId { notification = 0, stream = 1, config = 2, command = 3, userAction = 4 };

template <BusId B>
struct Topic {
  const char* name;
};

using NotificationTopic = Topic<BusId::notification>;
using StreamTopic = Topic<BusId::stream>;
using ConfigTopic = Topic<BusId::config>;
using CommandTopic = Topic<BusId::command>;
using UserActionTopic = Topic<BusId::userAction>;

// Byte payloads travel by reference: the publisher does not write the buffer
// again after publishing; a handler may keep the reference for a later task.
using Bytes = std::vector<std::uint8_t>;
using Buffer = std::shared_ptr<const Bytes>;
inline Buffer MakeBuffer(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

using TextHandler = std::function<void(const std::string&)>;
using BufferHandler = std::function<void(const Buffer&)>;

void Init();

void NotificationBusSubscribe(NotificationTopic t, TextHandler h);
void StreamBusSubscribe(StreamTopic t, BufferHandler h);
void CommandBusSubscribe(CommandTopic t, BufferHandler h);
void ConfigBusSubscribe(ConfigTopic t, TextHandler h);
void UserActionBusSubscribe(UserActionTopic t, TextHandler h);

void NotificationBusPublish(NotificationTopic t, const std::string& text);
void StreamBusPublish(StreamTopic t, const Buffer& buf);  // null: not published
void CommandBusPublish(CommandTopic t, const Buffer& buf);  // null: not published
void ConfigBusPublish(ConfigTopic t, const std::string& text);
void UserActionBusPublish(UserActionTopic t, const std::string& text);

// ---------------------------------------------------------------------------
// Command bus (bytes)
// Request: one complete box frame for a gun, CRC included, to queue for the box port.
inline constexpr CommandTopic GunBoxCommand{"gun.box.command"};
// Request: one inner card command frame, to be enciphered and forwarded to the issuer.
inline constexpr CommandTopic CardIssuerCommand{"card.issuer.command"};
// Request: one card record read request frame, sent to the issuer unchanged.
inline constexpr CommandTopic CardIssuerRecord{"card.issuer.record"};

// Stream bus (bytes)
// Answer/state: one received box frame with a correct CRC: a gun reply or the status list.
inline constexpr StreamTopic BoxGunInfo{"box.gun.info"};
// State: JSON of one gun's tank gauge reading.
inline constexpr StreamTopic BoxLiquidInfo{"box.liquid.info"};
// Request: the import board's 64-byte transaction record (first layout), then the
// read's sequence number (32-bit little-endian), echoed by "info.import.control".
inline constexpr StreamTopic ImportGunInfo{"import.gun.info"};
// Request: the 64-byte Kx3 record (4-byte board id first), then the read's sequence number.
inline constexpr StreamTopic ImportGunInfoKx3{"import.gun.infoKx3"};
// State: JSON of the import progress or failure.
inline constexpr StreamTopic ImportViewState{"import.view.state"};
// State: JSON of the board-upgrade progress or check result.
inline constexpr StreamTopic ImportViewBoardUpgrade{"import.view.boardUpgrade"};
// Answer: deciphered payload of the issuer's answer to the forwarded card command on the line (its
// sequence byte and code checked): the sequence byte, then the inner reply frame.
inline constexpr StreamTopic IssuerCardInfo{"issuer.card.info"};
// Answer: the issuer's 27-byte record answer, then the 2 index bytes of the record read it answers
// (big-endian, as sent); the 2 index bytes alone when the link got no answer to that read.
inline constexpr StreamTopic IssuerCardRecord{"issuer.card.record"};
// Request: a firmware image read from a ".bin" file.
inline constexpr StreamTopic ViewImportUpdate{"view.import.update"};

// Notification bus (text)
// State: box link state word "init", "ready", "uartErr" or "allOffline".
inline constexpr NotificationTopic BoxGunStatus{"box.gun.status"};
// State: "NoGun" or "newDetail".
inline constexpr NotificationTopic BoxMonitorStatus{"box.monitor.status"};
// State: decimal zero-based index of a gun that went offline.
inline constexpr NotificationTopic BoxLiquidControl{"box.liquid.control"};
// Request: decimal gun number (1..32) whose tank gauge is to be read.
inline constexpr NotificationTopic LiquidBoxControl{"liquid.box.control"};
// Request: JSON {"data","type","seq"} of a gun operation (data: a parameter request object; seq: the
// waiting request's sequence number, echoed with its result).
inline constexpr NotificationTopic ViewGunOperate{"view.gun.operate"};
// Request: JSON {"type","value"}: "import_begin", "import_close", "import" or "exportUpdate".
inline constexpr NotificationTopic ViewImportControl{"view.import.control"};
// Request: "initRead" (not looked at).
inline constexpr NotificationTopic ViewLiquidRead{"view.liquid.read"};
// Request: "exit" (not looked at).
inline constexpr NotificationTopic ViewAllExit{"view.all.exit"};
// Answer: {"result": "stored"|"duplicate"|"rejected"|"failed","seq": the record's number,
// "type":"writeOk"}; releases the next import record read.
inline constexpr NotificationTopic InfoImportControl{"info.import.control"};
// Answer: JSON {"type":"import_length","value": decimal record count}.
inline constexpr NotificationTopic ImportViewResult{"import.view.result"};
// State: "NoCard", "InCard", "IllegalCard", "UnplugCard", "issuerReady" or "issuerNotReady"; "chargeRepeat"
// (the issuer's event: it holds this remote recharge already; the card model checks the card first).
inline constexpr NotificationTopic IssuerCardStatus{"issuer.card.status"};
// Answer: card result word and the operation's number ("WriteCardOK 7"); "NotApplied <seq>" when an operation
// was not carried out, or the card read again after its answer was lost shows no change; "chargeRepeat <seq>"
// when the card's records show the remote top-up held already. Without a number: "ReadCardOK" of a read after
// insertion or operation and "UnplugCardReader"; "UnplugCard" has the number of the operation under way, if any.
inline constexpr NotificationTopic CardViewResult{"card.view.result"};
// State: card event word ("CardUserErr", "NoCard", "IllegalCard"), or "CardStateErr <card id>" for a card
// in status C125, which is reported by nothing else.
inline constexpr NotificationTopic CardViewStatus{"card.view.status"};

// Config bus (text)
// State: {"update_gun_config": "add"|"delete"|"update"} or the login's {"id","name","permissions","userId"}.
inline constexpr ConfigTopic InitGunConfig{"init.gun.config"};
// State: {"type": "user_id"|"precision", "value": decimal text}.
inline constexpr ConfigTopic InitCardConfig{"init.card.config"};
// State: "add", "update" or "delete" (not looked at).
inline constexpr ConfigTopic InitLiquidConfig{"init.liquid.config"};
// State: {"type": "ccUart"|"cardUart", "value": port name, empty when lost}.
inline constexpr ConfigTopic InitImportConfig{"init.import.config"};
// State: the box's version text, empty when the link restarts.
inline constexpr ConfigTopic InitBoxConfig{"init.box.config"};
// State: the card issuer's version text, empty when the link restarts.
inline constexpr ConfigTopic InitIssuerConfig{"init.issuer.config"};

// User-action bus (text)
// State: {"type":"online","data": one object per enabled gun}.
inline constexpr UserActionTopic GunMonitorReport{"gun.monitor.report"};
// Answer: {"data": value read or empty, "type": result word, "seq": the operation's number} of a gun operation.
inline constexpr UserActionTopic GunViewResult{"gun.view.result"};
// State: {"Liquid": one object per configured tank gauge}.
inline constexpr UserActionTopic LiquidLiquidReport{"liquid.liquid.report"};
// State: {"type":"liquid","data": the same list}.
inline constexpr UserActionTopic LiquidMonitorReport{"liquid.monitor.report"};
// State: JSON reply envelope with the card's fields.
inline constexpr UserActionTopic CardViewInfo{"card.view.info"};
// Answer: {"complete": true when the read reached the end of the card's records (false: it failed part way and
// "raw" holds only what came), "data": JSON array of up to 10 card records as shown, "raw": every record read
// {"amount": card units, "type", "terminal", "time": board time}, "seq": the record read's sequence number}.
inline constexpr UserActionTopic CardViewRecord{"card.view.record"};
// State: JSON envelope with the card's fields after its status was reset.
inline constexpr UserActionTopic CardViewC125{"card.view.C125"};
// Request: JSON {"type","value"} of a card operation, with "seq" (the waiting request's number, echoed with
// its result on "card.view.result" as "<word> <seq>") and "timeout" (ms; not begun by then, it is dropped).
inline constexpr UserActionTopic ViewCardOperate{"view.card.operate"};

}  // namespace veltora::eventbus
