// SPDX-License-Identifier: MIT
// The check service's answers read on any body, for either protocol and both
// requests: whatever is taken is about our port, names a plain address, and
// carries only printable text.
#include "check/OutsideCheck.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool Printable(std::string_view text)
{
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // Both protocols are run on the same body, and each runs both readers, so every protocol and
    // request pair sees every input.
    for (CheckProtocol protocol : {CheckProtocol::Tcp, CheckProtocol::Udp}) {
        std::string why;
        if (const auto token = ParseTokenAnswer(body, 8080, protocol, why)) {
            Require(IsCanonicalAddress(token->address));
            Require(!token->token.empty() && Printable(token->token));
            Require(token->greeting == "VELMORA-CHECK/1 " + token->token + "\r\n");
        } else {
            // A refused answer must always leave a reason in why.
            Require(!why.empty());
        }
        // Clearing why here keeps a reason left by ParseTokenAnswer from satisfying the check on
        // the refusal of ParseCheckAnswer below.
        why.clear();
        if (const auto answer = ParseCheckAnswer(body, 8080, protocol, why)) {
            Require(IsCanonicalAddress(answer->address));
            Require(Printable(answer->excerpt));
            Require(answer->excerpt.size() <= 256 + 3);
            Require(answer->elapsedMs >= 0 && answer->elapsedMs <= 600000);
            Require(answer->reason != OutsideReason::None && answer->reason != OutsideReason::NoDatagram);
            // An answer may claim proof only when the reason is Answered, and may carry an excerpt
            // only when the reason is OtherService.
            Require(!answer->proven || answer->reason == OutsideReason::Answered);
            Require(answer->excerpt.empty() || answer->reason == OutsideReason::OtherService);
        } else {
            Require(!why.empty());
        }
    }
    // Run on the raw body with a limit of 64, the escaped text must be printable and at most 67
    // bytes long.
    const std::string escaped = EscapeServiceText(body, 64);
    Require(Printable(escaped) && escaped.size() <= 64 + 3);
    return 0;
}
