// Card command frames and card data layouts: the inner frames sent to the
// issuer, the 96-byte card image, the card data of a read and the 27-byte
// record reply. Pure functions over bytes and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/card/info.h"

namespace veltora::database {
struct CardInfo;
}

namespace veltora::card {

using Bytes = std::vector<std::uint8_t>;
using Image = std::array<std::uint8_t, 96>;

Bytes ReadCardInfo();                                        // 67 3C 00 00 00 18
Bytes WriteCardInfo(const Image& image);                     // 67 3B 00 08 00 00 60, image
Bytes WriteCardStateInitInfo();                              // 67 43 00 00
Bytes RechargeCardInfo(std::uint32_t amount, std::uint32_t time);     // 67 42
Bytes ConsumptionCardInfo(std::uint32_t amount, std::uint32_t time);  // 67 41
Bytes LogoutCardInfo();                                      // 67 40 00 00 00 00
Bytes ReadCardRecord(std::uint16_t index);                   // 67 45 00 00, index

// Card units as money text with three decimals and a point.
std::string MoneyText(std::uint32_t units, std::int64_t precision);

// The texts of a sale or change ("value" of the operation).
struct PackTexts {
  std::string card_type, card_pw, card_license_plate, card_precision, card_pw_en, card_holder, card_holder_info;
};

// Fills the image of a sale (state 0) or a change (state 1). A sale takes the
// card number given and the station precision; a change the number and
// modify count of the card read and the request's precision. Empty with the
// log text in `why` when the image cannot be built.
std::optional<Image> SetCardPackInfo(int state, const PackTexts& data, std::uint32_t number, std::uint32_t userId,
                                     std::int64_t stationPrecision, const InfoDefine& current, std::string& why);
// The image of a reissue from the card's ledger row.
Image ReissueCardPackInfo(const database::CardInfo& row);

// `updateCardInfo`: the card of a read reply (the payload after unscrambling,
// sequence byte first); empty when it holds fewer than 99 bytes.
std::optional<InfoDefine> DecodeCardData(std::span<const std::uint8_t> payload);

struct RecordReply {
  bool end = false;  // no record at this index
  std::uint32_t amount = 0;
  std::uint8_t type = 0;
  std::uint8_t terminal = 0;
  std::uint32_t factory = 0;
  std::uint32_t time = 0;
};
// A 27-byte record reply; empty for any other size or code.
std::optional<RecordReply> DecodeRecord(std::span<const std::uint8_t> frame);

// The card as a read shows it once `img` is written over `before` (id and
// balance stay).
InfoDefine CardOfImage(const Image& img, const InfoDefine& before);

// What a card command leaves on the card, so that a card read again tells
// whether a command whose answer was lost reached it.
enum class Change { write, remove, reset, topUp, deduct };

// What the card's records say of a top-up or a deduction: a record of its
// type, amount and board time was read (`held`), the whole list was read
// without one (`absent`), or the records could not be read (`unreadable`).
enum class Evidence { held, absent, unreadable };
// True when `r` is the record a top-up (type 1) or a deduction (type 5) of
// `amount` card units at board time `time` leaves.
bool RecordOf(const RecordReply& r, Change change, std::uint32_t amount, std::uint32_t time);

// True when `after` (the same card read again) shows the change over
// `before`: the image written, a blank card, a status other than C125; for
// a top-up or a deduction what its records say, and only when they could
// not be read the balance moved by `amount` card units.
bool ChangeApplied(Change change, const InfoDefine& before, const InfoDefine& after, const Image& image,
                   std::uint32_t amount, Evidence records = Evidence::unreadable);

// JSON object of the card, keys in field order; <, > and & escaped.
std::string EncodeInfo(const InfoDefine& info);
// JSON array of the records, keys in field order.
std::string EncodeRecords(const std::vector<recordInfoDefine>& records);
// JSON array of the records as read: {"amount": card units, "type", "terminal", "time": board time}.
std::string EncodeRawRecords(const std::vector<RecordReply>& records);

}  // namespace veltora::card
