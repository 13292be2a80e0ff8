// The resource manager: looks message numbers up in the string tables of the host program, of
// the language libraries and of the engine itself, in an order of languages.
//
// Its state is process-wide. Until InitResourceManager runs it holds the engine's compiled-in
// table as the engine's own module, an empty table for the host program and no registered
// language library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/KxDllHModMap.h"
#include "base/WFormat.h"

namespace bueng {

// Sets up the manager afresh: `ownModule` becomes the engine's own module (null: the compiled-in
// table); registered libraries and the library cache are dropped. With `registerTable` the 24
// languages of the built-in table are registered. Every text of the own module numbered from
// `first` up to (not including) `last` of the form "<hex language id><one separator><library
// name>" registers that pair too.
[[nodiscard]] uint32_t InitResourceManager(CallContext& ctx, const StringTable* ownModule,
                                           bool registerTable, uint16_t first, uint16_t last);

// The host program's string table (null: an empty one). Searched before the libraries when the
// default language is asked for, and after them in every case.
void SetHostStringTable(std::shared_ptr<const StringTable> table);

// The host folder (UTF-8) from which language libraries are loaded; empty: none is loaded.
// The library cache is dropped so that libraries are looked for again.
void SetLibraryFolder(std::string hostFolder);

// The languages tried for `language` (0: the user's language), in order, without repeats.
std::vector<uint16_t> CandidateLanguages(uint16_t language);

// Copies message `number` (cut to capacity - 1 units, terminated) from the first module of the
// language's list that holds a non-empty text, and returns its length. Not found: records
// 0x2000132E when a library of the list was loaded, otherwise 0x20001325 (first text the Windows
// error, second the number) and returns 0.
size_t LoadMessage(CallContext& ctx, uint16_t language, uint16_t number, char16_t* buf,
                   size_t capacity);

// Message `number` in the user's language; when it is missing, `fallback` if one is given,
// otherwise an empty text.
std::u16string GetMessageText(uint16_t number, const char16_t* fallback = nullptr);

// Message `number` used as a format with `args` (an empty text when the message is missing).
size_t FormatMessageNumber(char16_t* buf, size_t capacity, uint16_t number,
                           std::span<const FmtArg> args);
size_t FormatMessageNumber(char16_t* buf, size_t capacity, uint16_t number,
                           std::initializer_list<FmtArg> args);
std::u16string FormatMessageNumber(uint16_t number, std::span<const FmtArg> args);
std::u16string FormatMessageNumber(uint16_t number, std::initializer_list<FmtArg> args);

}  // namespace bueng
