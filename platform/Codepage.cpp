// SPDX-License-Identifier: MIT
#include "platform/Codepage.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iconv.h>
#include <stdexcept>

namespace platform {
namespace {

class CIconv {
public:
    CIconv(const char* to, const char* from) : m_cd(iconv_open(to, from))
    {
        // iconv_open reports an unknown pair of encodings as (iconv_t)-1, not as null.
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("iconv_open ") + from + " -> " + to);
    }
    ~CIconv() { iconv_close(m_cd); }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;

    // Converts the whole input; an unconvertible or broken sequence is skipped
    // byte by byte and `replacement` is written in its place.
    std::string Convert(std::string_view in, std::string_view replacement)
    {
        // Resets any shift state left by an earlier call, because each thread reuses its
        // converter.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        out.reserve(in.size() * 2);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char buffer[512];
        while (srcLeft > 0) {
            char* dst = buffer;
            size_t dstLeft = sizeof buffer;
            size_t rc = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            out.append(buffer, dst - buffer);
            if (rc == static_cast<size_t>(-1)) {
                // E2BIG only means the 512-byte buffer filled. Its bytes are already appended, so
                // the loop goes on where iconv stopped.
                if (errno == E2BIG)
                    continue;
                // EILSEQ or EINVAL (a sequence cut at the end): skip one byte.
                out.append(replacement);
                ++src;
                --srcLeft;
                // Resets the state after the skipped byte so that a half-read sequence does not
                // spoil the next one.
                iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return out;
    }

private:
    iconv_t m_cd;
};

}  // namespace

std::string Cp950(std::string_view utf8)
{
    thread_local CIconv toBig5("CP950", "UTF-8");
    return toBig5.Convert(utf8, "?");
}

QString FromCp950(std::string_view cp950)
{
    thread_local CIconv fromBig5("UTF-8", "CP950");
    // The replacement is U+FFFD in UTF-8, because this direction writes UTF-8.
    return QString::fromUtf8(fromBig5.Convert(cp950, "\xEF\xBF\xBD"));
}

std::string ToCp950(const QString& text)
{
    return Cp950(text.toStdString());
}

std::string FormatV(const char* format, va_list args)
{
    va_list copy;
    // vsnprintf consumes a va_list, so the counting pass uses a copy and leaves args for the
    // writing pass.
    va_copy(copy, args);
    // A null buffer of size 0 makes vsnprintf only count: for "%d" with 42 it answers 2.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return {};
    // One extra byte for the NUL that vsnprintf writes; the resize below drops it again.
    std::string out(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = FormatV(format, args);
    va_end(args);
    return out;
}

}  // namespace platform
