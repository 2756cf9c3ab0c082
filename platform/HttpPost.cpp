// SPDX-License-Identifier: MIT
#include "platform/HttpPost.h"

#include "platform/Cancellation.h"
#include "platform/HttpClient.h"

#include <QUrl>
#include <cerrno>
#include <curl/curl.h>
#include <memory>
#include <string_view>

namespace platform {

namespace {

// Deleter that cleans up the easy handle on every return path of Transfer, including the early
// failure returns.
struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Deleter for the request's header list, which must stay alive until curl_easy_perform has
// finished because the handle only keeps a pointer to it.
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State for one transfer, shared with the three callbacks through their user pointer; it lives on
// Transfer's stack for the whole of curl_easy_perform.
struct PostTransfer {
    std::size_t maxBody = 0;
    bool tooLarge = false;
    HttpPostAnswer answer;

    // Body sink that appends each chunk while the running total stays within maxBody. For example,
    // with maxBody 16384, 16000 bytes held and 500 offered, 16500 > 16384, so tooLarge is set and
    // none of that chunk is kept. A body of exactly maxBody bytes is accepted.
    static size_t Write(char* bytes, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<PostTransfer*>(user);
        const size_t length = size * count;
        if (self->answer.body.size() + length > self->maxBody) {
            self->tooLarge = true;
            // Taking less than offered makes libcurl stop the transfer here.
            return 0;
        }
        self->answer.body.append(bytes, length);
        return length;
    }

    // Keeps the last response's Retry-After; a header line of another response
    // (an interim 100) is forgotten with its status line.
    static size_t Header(char* bytes, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<PostTransfer*>(user);
        const size_t length = size * count;
        std::string_view line(bytes, length);
        // Every response, an interim 100 Continue included, starts with its status line, so a
        // Retry-After held from before it belonged to an earlier response.
        if (line.starts_with("HTTP/")) {
            self->answer.retryAfter.clear();
            return length;
        }
        constexpr std::string_view kName = "retry-after:";
        // Only lines longer than the name, so that a value can follow, and shorter than 256 bytes
        // are examined; other lines are passed over and still accepted.
        if (line.size() > kName.size() && line.size() < 256) {
            std::string name(line.substr(0, kName.size()));
            // Lowercases only the name part, in ASCII, since header names ignore case; the value
            // keeps its case.
            for (char& c : name)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (name == kName) {
                std::string_view value = line.substr(kName.size());
                // Drops leading blanks and trailing CR, LF and spaces, so "Retry-After:  120\r\n"
                // is stored as "120".
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
                    value.remove_suffix(1);
                // A second Retry-After in the same response replaces the first.
                self->answer.retryAfter.assign(value);
            }
        }
        // The full length is always returned, because returning less would make libcurl abort the
        // transfer.
        return length;
    }

    // A nonzero return makes curl_easy_perform stop with CURLE_ABORTED_BY_CALLBACK, which Transfer
    // reports as Cancelled; the transfer counts are ignored.
    static int AbortWhenCancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return CancelRequested() ? 1 : 0;
    }
};

// Each call creates and frees its own easy handle, so calls share no transfer state; a null body
// pointer passed to Transfer selects GET.
class CCurlHttpPost final : public IHttpPost {
public:
    HttpPostResult PostJson(const std::string& url, const std::string& body, const HttpPostLimits& limits) override
    {
        return Transfer(url, &body, limits);
    }

    HttpPostResult GetJson(const std::string& url, const HttpPostLimits& limits) override
    {
        return Transfer(url, nullptr, limits);
    }

private:
    // A POST of `body`, or a GET without one.
    static HttpPostResult Transfer(const std::string& url, const std::string* body, const HttpPostLimits& limits)
    {
        HttpPostResult result;
        // QUrl checks the URL before libcurl sees it, so a URL that is not http or https, or that
        // has no host, is Refused without any network attempt.
        const QUrl parsed(QString::fromStdString(url));
        if (!parsed.isValid() || parsed.host().isEmpty() ||
            (parsed.scheme() != QStringLiteral("http") && parsed.scheme() != QStringLiteral("https"))) {
            result.failure = HttpPostFailure::Refused;
            result.error = "not an http or https URL";
            return result;
        }

        // libcurl's global start must come before curl_easy_init.
        StartCurl();
        const std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
        if (!handle) {
            // The failure stays at its default, Other.
            result.error = "curl_easy_init failed";
            return result;
        }
        CURL* curl = handle.get();
        // Each append returns the new list head. release followed by reset keeps the unique_ptr
        // owning the current head.
        std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
        if (body)
            headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
        // libcurl would wait a second for a 100 Continue on larger bodies.
        headers.reset(curl_slist_append(headers.release(), "Expect:"));

        PostTransfer transfer;
        transfer.maxBody = limits.maxBody;
        // Zero-filled, so a buffer that is still empty after a failure shows that libcurl wrote no
        // detail.
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect comes back as its own 3xx answer and is not followed.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        if (body) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
            // The size is set explicitly, so the body is sent in full even if it contains zero
            // bytes.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, program_invocation_short_name);
        // Keeps libcurl from using signals for its timeouts.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
        if (limits.ipv4Only)
            curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
        // Rejects up front an answer whose announced length exceeds maxBody; Write catches bodies
        // that announce no length.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBody));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &PostTransfer::Write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &PostTransfer::Header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        // libcurl calls this about once a second, also while it connects.
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &PostTransfer::AbortWhenCancelled);
        // The progress callback is only called while NOPROGRESS is off.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

        const CURLcode code = curl_easy_perform(curl);
        // Detaches the stack buffer before the handle is cleaned up.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        // Any completed exchange is ok whatever its status, 4xx and 5xx included; the caller reads
        // answer.status.
        if (code == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
            result.ok = true;
            result.answer = std::move(transfer.answer);
            return result;
        }
        // libcurl's detailed message is preferred; the generic text for the code is the fallback.
        result.error = error[0] ? error : curl_easy_strerror(code);
        // tooLarge is tested first because Write's refusal ends the transfer with a write error,
        // which would otherwise be classed as Other.
        if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
            result.failure = HttpPostFailure::TooLarge;
        else if (code == CURLE_OPERATION_TIMEDOUT)
            result.failure = HttpPostFailure::TimedOut;
        else if (code == CURLE_ABORTED_BY_CALLBACK)
            result.failure = HttpPostFailure::Cancelled;
        else if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)
            result.failure = HttpPostFailure::Refused;
        else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
                 code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR ||
                 code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
                 code == CURLE_GOT_NOTHING)
            result.failure = HttpPostFailure::Connection;
        else
            result.failure = HttpPostFailure::Other;
        return result;
    }
};

}  // namespace

template <>
IHttpPost& Service<IHttpPost>::Real()
{
    // Created on first use and never deleted, so the reference stays valid through static
    // destruction.
    static IHttpPost* const real = new CCurlHttpPost;
    return *real;
}

}  // namespace platform
