// SPDX-License-Identifier: MIT
#include "platform/HttpClient.h"

#include "platform/Cancellation.h"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <curl/curl.h>
#include <mutex>
#ifdef VELMORA_CURL_OPENSSL
#include <openssl/ssl.h>
#endif

namespace platform {

bool ParseUrl(const std::string& url, std::string& host, std::string& path)
{
    static const std::array<QString, 10> kSchemes = {
        QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ftp"), QStringLiteral("gopher"),
        QStringLiteral("file"), QStringLiteral("news"), QStringLiteral("nntp"), QStringLiteral("telnet"),
        QStringLiteral("wais"), QStringLiteral("mailto")};

    const QUrl parsed(QString::fromStdString(url));
    if (!parsed.isValid() || parsed.host().isEmpty() ||
        std::find(kSchemes.begin(), kSchemes.end(), parsed.scheme()) == kSchemes.end())
        return false;
    // The authority without user and port keeps an IPv6 host in its brackets.
    host = parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePort).authority(QUrl::FullyEncoded).toStdString();
    path = parsed.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded)
               .toStdString();
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    return true;
}

void StartCurl()
{
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef VELMORA_CURL_OPENSSL
        // Every transfer of ours is plain HTTP (CURLOPT_PROTOCOLS_STR "http"), but
        // libcurl's start-up readies its TLS library all the same, and OpenSSL's
        // start-up loads its error strings and its tables of cipher and digest
        // names: about 0.7 MiB of velmora-cli's peak memory in a detection run,
        // and a share of the run's time. What OpenSSL starts without them is
        // told here, before libcurl asks (OpenSSL ignores a later request for a
        // part once it was told to go without it). TLS through libcurl would still
        // work: it fetches its algorithms by themselves, not through these tables;
        // only its error messages would lack their texts. The configuration file
        // is still read. Only where libcurl itself runs on OpenSSL.
        const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
        if (version && version->ssl_version && std::string_view(version->ssl_version).starts_with("OpenSSL/"))
            OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                 OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                             nullptr);
#endif
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

namespace {

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

// Collects the first block of body data and then ends the transfer.
struct FirstBlock {
    std::string data;
    bool complete = false;

    static size_t Write(char* bytes, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<FirstBlock*>(user);
        const size_t length = size * count;
        if (length == 0)
            return 0;
        self->data.assign(bytes, length);
        self->complete = true;
        // Taking less than offered makes libcurl stop the transfer here.
        return 0;
    }
};

class CCurlConnection final : public IHttpConnection {
public:
    CCurlConnection(CurlHandle handle, std::string host, const HttpClientOptions& options)
        : m_handle(std::move(handle)), m_host(std::move(host)), m_options(options)
    {
    }

    std::string GetFirstBlock(const std::string& path) override
    {
        CURL* curl = m_handle.get();
        const std::string url = "http://" + m_host + path;
        FirstBlock block;
        char error[CURL_ERROR_SIZE] = {};

        Check(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
        Check(curl_easy_setopt(curl, CURLOPT_PORT, static_cast<long>(m_options.port)));
        Check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http"));
        Check(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
        Check(curl_easy_setopt(curl, CURLOPT_USERAGENT, program_invocation_short_name));
        Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
        Check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_options.connectTimeout.count())));
        // Fewer than one byte a second for the idle time ends the transfer.
        Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
        Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_options.idleTimeout.count())));
        Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FirstBlock::Write));
        Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &block));
        Check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error));
        // libcurl calls this about once a second, also while it connects: a
        // cancelled run ends the transfer (CURLE_ABORTED_BY_CALLBACK).
        Check(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled));
        Check(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));

        const CURLcode result = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        if (result == CURLE_WRITE_ERROR && block.complete)
            return block.data;
        if (result != CURLE_OK)
            throw CHttpError(result, error[0] ? error : curl_easy_strerror(result));
        return block.data;
    }

private:
    static int AbortWhenCancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return CancelRequested() ? 1 : 0;
    }
    static void Check(CURLcode code)
    {
        if (code != CURLE_OK)
            throw CHttpError(code, curl_easy_strerror(code));
    }

    CurlHandle m_handle;
    std::string m_host;
    HttpClientOptions m_options;
};

class CCurlHttpClient final : public IHttpClient {
public:
    explicit CCurlHttpClient(const HttpClientOptions& options) : m_options(options) {}

    std::unique_ptr<IHttpConnection> Connect(const std::string& host) override
    {
        StartCurl();
        CurlHandle handle(curl_easy_init());
        if (!handle)
            throw CHttpError(CURLE_FAILED_INIT, "curl_easy_init failed");
        return std::make_unique<CCurlConnection>(std::move(handle), host, m_options);
    }

private:
    HttpClientOptions m_options;
};

}  // namespace

std::unique_ptr<IHttpClient> MakeCurlHttpClient(const HttpClientOptions& options)
{
    return std::make_unique<CCurlHttpClient>(options);
}

template <>
IHttpClient& Service<IHttpClient>::Real()
{
    static IHttpClient* const real = MakeCurlHttpClient(HttpClientOptions{}).release();
    return *real;
}

}  // namespace platform
