// GB18030 through glibc's iconv. Linux desktops run in UTF-8, so a legacy
// text file here almost always comes from Windows, and for Chinese text that
// is the "ANSI" code page of a Chinese Windows system: code page 936, GBK.
// GB18030 is the superset of GB2312 and GBK that the Chinese standard
// mandates, so it reads all of them with one decoder, deterministically, where
// statistical charset detection (ICU) may guess wrong on short texts.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "conversion/text/text_encoding.hpp"
#include "platform/utf8.hpp"

namespace corvessa {

namespace {

class Converter {
public:
    Converter(const char* to, const char* from) : handle_(::iconv_open(to, from)) {}
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        if (valid()) {
            ::iconv_close(handle_);
        }
    }
    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

private:
    iconv_t handle_;
};

}  // namespace

std::string code_page_to_utf8(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    Converter converter("UTF-8", "GB18030");
    if (!converter.valid()) {
        // No gconv modules: the converter still gets text it can read.
        return decode_utf8_lossy(bytes);
    }

    std::string out;
    out.resize(bytes.size() * 2 + 16);
    char* in_at = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t written = 0;
    while (in_left > 0) {
        char* out_at = out.data() + written;
        std::size_t out_left = out.size() - written;
        const std::size_t result = ::iconv(converter.get(), &in_at, &in_left, &out_at, &out_left);
        written = out.size() - out_left;
        if (result != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ: a byte GB18030 does not decode; EINVAL: a sequence cut off at
        // the end. Either way one replacement, and on with the next byte.
        out.resize(std::max(out.size(), written + kReplacement.size() + in_left * 2 + 16));
        out.replace(written, kReplacement.size(), kReplacement);
        written += kReplacement.size();
        ++in_at;
        --in_left;
        ::iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(written);
    return out;
}

}  // namespace corvessa
