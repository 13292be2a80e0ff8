/*
 * Turns an HRESULT-form code into a one-line message. FormatCodeMessage classifies the code, maps
 * it to a message number for its family, loads the text through LookUp and writes "letter number:
 * text" into the caller's buffer. LookUp falls back to a placeholder in the user's language when
 * the string tables cannot supply the text. A code left with no text at all loses its ": " suffix.
 * CodeLabel reuses the full message and cuts it at the first colon.
 */
#include "base/TErrorMessage.h"

#include <string>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/KxResMgr.h"
#include "base/MessageTable.h"
#include "base/WFormat.h"
#include "platform/UserLanguage.h"

namespace bueng {
namespace {

// Capacity of the stack buffer passed to LoadMessage for one message.
constexpr size_t kMessageUnits = 300;

// Message number of a Windows error; 0 when it has no text.
uint16_t WindowsMessageNumber(uint32_t error) {
  // Several codes share one number, and unlisted codes from 600 to 868 all take 10518.
  switch (error) {
    case 2:
      return 10501;
    case 3:
      return 10502;
    case 5:
      return 10503;
    case 6:
      return 10504;
    case 32:
      return 10505;
    case 14:
      return 10506;
    case 87:
      return 10507;
    case 19:
      return 10522;
    case 21:
      return 10523;
    case 39:
      return 10524;
    case 80:
      return 10525;
    case 112:
      return 10526;
    case 123:
      return 10527;
    case 183:
      return 10528;
    case 206:
      return 10529;
    case 1113:
      return 10530;
    case 602:
      return 10508;
    case 629:
      return 10509;
    case 630:
    case 692:
      return 10510;
    case 645:
    case 646:
    case 647:
    case 648:
    case 649:
    case 708:
    case 709:
      return 10511;
    case 676:
      return 10512;
    case 677:
      return 10513;
    case 678:
      return 10514;
    case 679:
      return 10515;
    case 680:
      return 10516;
    case 691:
      return 10517;
    case 610:
      return 10519;
    case 621:
      return 10520;
    case 623:
      return 10521;
    default:
      // The rest of the dial-up error range.
      return error >= 600 && error <= 868 ? 10518 : 0;
  }
}

// Message number of an HRESULT of another facility; 0 when it has no text.
uint16_t HresultMessageNumber(uint32_t hresult) {
  // Only these exact values have texts; some share numbers with WindowsMessageNumber, e.g.
  // 0x80070005 and code 5 both give 10503.
  switch (hresult) {
    case 0x80004001:
      return 10550;
    case 0x80004004:
      return 10551;
    case 0x80004005:
      return 10552;
    case 0x8000FFFF:
      return 10553;
    case 0x80004002:
      return 10554;
    case 0x80004003:
      return 10555;
    case 0x80070005:
      return 10503;
    case 0x80070006:
      return 10504;
    case 0x8007000E:
      return 10506;
    case 0x80070057:
      return 10507;
    default:
      return 0;
  }
}

// The text shown when no string table holds a code's message, by the user's primary language
// and the lookup's failure.
std::u16string FallbackText(uint32_t failure, uint16_t number) {
  const bool noLibrary = failure == code::kNoLanguageLibrary;
  // Only the failures meaning no library or no entry get a placeholder; any other failure leaves
  // the text empty, so the message then shows its label alone.
  if (!noLibrary && failure != code::kMessageMissing) return {};
  const char16_t* format;
  // The primary language is the low 10 bits of the user's language identifier; unlisted languages
  // use the default pair.
  switch (platform::UserLanguage() & 0x3FF) {
    case 7:
      format = noLibrary ? u"((%lu: Anwendungsdatei fehlend))" : u"((%lu: Zeichenfolge fehlend))";
      break;
    case 10:
      format = noLibrary ? u"Frase numero %lu" : u"Mensaje numero %lu";
      break;
    case 17:
      format = noLibrary ? u"((%lu: arimasen))" : u"((%lu: koto ga dekimasen))";
      break;
    default:
      format = noLibrary ? u"Phrase #%lu" : u"Message #%lu";
      break;
  }
  // Widened to uint32_t for the %lu conversion.
  return Format(format, static_cast<uint32_t>(number));
}

// The text of message `number`, or the fallback text when no table holds it.
std::u16string LookUp(uint16_t number) {
  char16_t text[kMessageUnits];
  CallContext ctx;
  // ctx collects the load's failure; on failure the buffer is ignored and the failure code picks
  // the fallback.
  const size_t n = LoadMessage(ctx, 0, number, text, kMessageUnits);
  if (ctx.Failed()) return FallbackText(ctx.GetCode(), number);
  // Takes the n units LoadMessage reported rather than scanning for a terminator.
  return std::u16string(text, n);
}

}  // namespace

void FormatCodeMessage(char16_t* buf, size_t capacity, uint32_t hresult) {
  if (!buf || capacity == 0) return;
  buf[0] = 0;
  // A zero code leaves the empty string.
  if (hresult == 0) return;
  const CodeFamily family = ClassifyCode(hresult);
  // The facility is the 13 bits above the low word; facility 7 keeps bit 29 and the low word as
  // key, while any other facility becomes kOtherFacility.
  const uint32_t facility = (hresult >> 16) & 0x1FFF;
  const uint32_t key = facility == 7 ? hresult & 0x2000FFFFu : code::kOtherFacility;
  // The number printed after the letter; e.g. 0x80070002 gives key 2 and low 2.
  const uint32_t low = key & 0xFFFF;

  std::u16string text;
  size_t len = 0;
  switch (family) {
    case CodeFamily::Engine:
      if (key == code::kLiteral) {
        text = u"[literal]";
      } else {
        // A cancelled code shows kCommCancelled's text but keeps its own number in the label.
        const uint32_t source = key == code::kCancelled ? code::kCommCancelled : key;
        text = LookUp(EngineMessageNumber(source));
      }
      // len is the length written, used below to find a trailing ": ".
      len = FormatTo(buf, capacity, u"A%lu: %s", low, text);
      break;
    case CodeFamily::Windows:
      if (const uint16_t number = WindowsMessageNumber(low)) text = LookUp(number);
      len = FormatTo(buf, capacity, u"W%lu: %s", low, text);
      break;
    case CodeFamily::OtherHresult:
      if (const uint16_t number = HresultMessageNumber(hresult)) text = LookUp(number);
      // Facility and low word are printed in decimal; e.g. facility 0 with low word 0x4005 prints
      // "H0-16389".
      len = FormatTo(buf, capacity, u"H%u-%lu: %s", facility, hresult & 0xFFFF, text);
      break;
    case CodeFamily::Undefined:
      // The whole value is printed in decimal and in hex, and this case returns before the trim
      // below.
      FormatTo(buf, capacity, u"U%lu: Undefined error code (0x%X)", hresult, hresult);
      return;
  }
  // A code without text shows its label alone.
  if (text.empty() && len > 2 && buf[len - 2] == u':' && buf[len - 1] == u' ') buf[len - 2] = 0;
}

void CodeLabel(char16_t* buf, size_t capacity, uint32_t hresult) {
  FormatCodeMessage(buf, capacity, hresult);
  // Checked again because buf is read below.
  if (!buf || capacity == 0) return;
  // Cut at the first colon, so "A105: text" becomes "A105" and an Undefined message keeps only its
  // "U" number; a message without a colon stays whole.
  for (size_t i = 0; buf[i] != 0; ++i) {
    if (buf[i] == u':') {
      buf[i] = 0;
      break;
    }
  }
}

void CodeHelp(char16_t* buf, size_t capacity, uint32_t) {
  if (buf && capacity) buf[0] = 0;
}

}  // namespace bueng
