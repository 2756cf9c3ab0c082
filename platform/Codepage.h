// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <string>
#include <string_view>

// The program keeps every user-visible text as code page 950 (Big5) bytes, as the
// log and its export hold them. Source texts are written in UTF-8 and converted
// with glibc's iconv.
namespace platform {

// UTF-8 to code page 950. Characters without a Big5 form become '?'.
std::string Cp950(std::string_view utf8);

// Code page 950 to Unicode, for painting, the clipboard and screen readers.
// A byte that is no valid Big5 sequence becomes U+FFFD.
QString FromCp950(std::string_view cp950);

// Unicode to code page 950 (text typed into the window's fields).
std::string ToCp950(const QString& text);

// printf into a std::string; the format and the values are code page 950 bytes.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

}  // namespace platform
