// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace server {

// The languages of the page for people: Traditional Chinese or English.
enum class PageLanguage { English, TraditionalChinese };

// The language that an Accept-Language header asks for: the entry with the
// highest q-value that one of the page's languages serves (zh, zh-TW, zh-HK,
// zh-MO and zh-Hant-* are Traditional Chinese; en-* and * are English), the
// first of equal ones; English when nothing matches or the header is absent.
PageLanguage ChooseLanguage(std::string_view acceptLanguage);

// One text of the page in both languages, side by side.
struct Phrase {
    std::string_view zh;
    std::string_view en;
    std::string_view In(PageLanguage language) const
    {
        return language == PageLanguage::TraditionalChinese ? zh : en;
    }
};

// Every text of the page and of its result pages.
namespace page_text {

// The value of the html element's lang attribute.
extern const Phrase kLangTag;
extern const Phrase kTitle;
extern const Phrase kIntro;
extern const Phrase kYourAddress;
extern const Phrase kPort;
extern const Phrase kCheck;
extern const Phrase kHint;
extern const Phrase kChecking;
extern const Phrase kReachable;
extern const Phrase kNotReachable;
extern const Phrase kFailed;
extern const Phrase kAddress;
extern const Phrase kElapsedMs;
extern const Phrase kGreeting;
extern const Phrase kDetails;
// Between a label and its value.
extern const Phrase kColon;

// What a check found, by the "reason" of its answer; the empty code for any other.
Phrase Reason(std::string_view reason);
// Why a check could not run, by the "error" of the service's answer; a
// general text for codes without one of their own.
Phrase Error(std::string_view code);

// The codes that Reason and Error know, for the page's script.
extern const std::string_view kReasonCodes[7];
extern const std::string_view kErrorCodes[10];

}  // namespace page_text

}  // namespace server
