/*
 * bom.h: the UTF-8 byte-order mark that Windows editors (Notepad, PowerShell 5) write at the
 * start of a text file. The readers of the client's text files (the configuration file, the
 * interfaces file) skip it, so that the first line reads as it looks.
 */
#ifndef ZORCLI_BOM_H
#define ZORCLI_BOM_H

#include <string>
#include <string_view>

namespace zorcli {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Removes a byte-order mark from the start of the text; any other text stays as it is.
inline void strip_utf8_bom(std::string *text) {
  if (text->compare(0, kUtf8Bom.size(), kUtf8Bom) == 0) text->erase(0, kUtf8Bom.size());
}

}  // namespace zorcli

#endif
