// SPDX-License-Identifier: MIT
#include "server/CheckPage.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace server {

namespace {

// PageAnswer writes kStyle and kScript into the page byte for byte, and PagePolicy hashes the same
// views. Any edit to either therefore updates its Content-Security-Policy hash with it.
constexpr std::string_view kStyle = R"(
body{font-family:system-ui,"Noto Sans CJK TC",sans-serif;margin:0;background:#f3f5f7;color:#1c2228}
main{max-width:38rem;margin:2rem auto;padding:1.5rem;background:#fff;border-radius:8px}
h1{font-size:1.5rem;margin-top:0}
#address{font-family:monospace;font-size:1.2rem}
form{display:flex;gap:.5rem;align-items:center;flex-wrap:wrap}
input{width:7rem;padding:.4rem;font-size:1rem}
button{padding:.4rem 1rem;font-size:1rem}
.hint{color:#555;font-size:.9rem}
#result{margin-top:1rem;padding:.8rem 1rem;border-left:6px solid #888;background:#f0f0f0}
#result.good{border-color:#2e7d32;background:#e8f5e9}
#result.bad{border-color:#c62828;background:#fdecea}
#result h2{font-size:1.1rem;margin:0 0 .5rem}
code{word-break:break-all}
)";

// The form asks the JSON API for a token for the chosen port and then for the
// check, and shows the answer in the result box; without it, the form posts to /check.
constexpr std::string_view kScript = R"(
(function () {
    var form = document.getElementById('check');
    var box = document.getElementById('result');
    var t = JSON.parse(document.getElementById('texts').textContent);
    function line(text, code) {
        var p = document.createElement('p');
        p.textContent = code === undefined ? text : text + t.colon;
        if (code !== undefined) {
            var c = document.createElement('code');
            c.textContent = code;
            p.appendChild(c);
        }
        box.appendChild(p);
    }
    function show(kind, code, heading) {
        box.hidden = false;
        box.className = kind;
        box.setAttribute('data-code', code);
        box.textContent = '';
        var h = document.createElement('h2');
        h.textContent = heading;
        box.appendChild(h);
    }
    function fail(answer) {
        var code = answer && answer.error ? String(answer.error) : 'error';
        show('bad', code, t.failed);
        line(t['error.' + code] || t.general);
        if (answer && answer.message)
            line(t.details, String(answer.message));
    }
    function post(path, body) {
        return fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                            body: JSON.stringify(body), cache: 'no-store', credentials: 'omit'})
            .then(function (reply) { return reply.json(); });
    }
    form.addEventListener('submit', function (event) {
        event.preventDefault();
        var button = form.querySelector('button');
        button.disabled = true;
        show('wait', 'checking', t.checking);
        post('/v1/token', {port: Number(form.port.value), protocol: form.protocol.value})
            .then(function (token) {
                if (!token.token)
                    return fail(token);
                return post('/v1/check', {token: token.token}).then(function (answer) {
                    if (answer.error)
                        return fail(answer);
                    show(answer.reachable ? 'good' : 'bad', answer.reason,
                         answer.reachable ? t.reachable : t.notReachable);
                    line(t['reason.' + answer.reason] || t['reason.error']);
                    if (answer.greeting !== undefined)
                        line(t.greeting, String(answer.greeting));
                    line(t.address + t.colon + answer.address + ' \u00b7 ' + t.port + t.colon + answer.port + '/' +
                         answer.protocol + ' \u00b7 ' + t.elapsed + t.colon + answer.elapsed_ms);
                });
            })
            .catch(function () { fail(null); })
            .then(function () { button.disabled = false; });
    });
})();
)";

// The SHA-256 of the exact bytes, base64-encoded and quoted as a CSP source expression such as
// 'sha256-…'.
std::string Hash(std::string_view text)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha256);
    return "'sha256-" + digest.toBase64().toStdString() + "'";
}

// Uses the view's explicit length, so the text needs no terminating NUL and may end anywhere.
QString Q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The page's texts for its script, as JSON that cannot end the script element.
std::string ScriptTexts(PageLanguage language)
{
    using namespace page_text;
    // The keys must match the names the script reads from its t object, such as t.colon and
    // t['reason.' + code].
    QJsonObject texts;
    texts.insert("checking", Q(kChecking.In(language)));
    texts.insert("reachable", Q(kReachable.In(language)));
    texts.insert("notReachable", Q(kNotReachable.In(language)));
    texts.insert("failed", Q(kFailed.In(language)));
    texts.insert("address", Q(kAddress.In(language)));
    texts.insert("port", Q(kPort.In(language)));
    texts.insert("elapsed", Q(kElapsedMs.In(language)));
    texts.insert("greeting", Q(kGreeting.In(language)));
    texts.insert("details", Q(kDetails.In(language)));
    texts.insert("colon", Q(kColon.In(language)));
    // The text for an empty error code. The script falls back to it when an error code has no text
    // of its own.
    texts.insert("general", Q(Error({}).In(language)));
    for (std::string_view code : kReasonCodes)
        texts.insert(Q("reason." + std::string(code)), Q(Reason(code).In(language)));
    for (std::string_view code : kErrorCodes)
        texts.insert(Q("error." + std::string(code)), Q(Error(code).In(language)));
    // Compact JSON on one line, since it sits inside the page as a script element's content.
    std::string json = QJsonDocument(texts).toJson(QJsonDocument::Compact).toStdString();
    std::string safe;
    for (char c : json)
        safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return safe;
}

std::string Paragraph(std::string_view text)
{
    return "<p>" + EscapeHtml(text) + "</p>";
}

// An error takes precedence: when result.error is set, reachable and reason are ignored.
std::string ResultBox(PageLanguage language, std::string_view address, std::string_view port,
                      const PageResult& result)
{
    using namespace page_text;
    std::string html;
    // The data-code attribute carries the raw code, matching the attribute the script sets on the
    // same box.
    if (!result.error.empty()) {
        html += "<section id=\"result\" class=\"bad\" data-code=\"" + EscapeHtml(result.error) + "\"><h2>" +
                EscapeHtml(kFailed.In(language)) + "</h2>";
        html += Paragraph(Error(result.error).In(language));
        if (!result.message.empty())
            html += "<p>" + EscapeHtml(kDetails.In(language)) + EscapeHtml(kColon.In(language)) + "<code>" +
                    EscapeHtml(result.message) +
                    "</code></p>";
        return html + "</section>";
    }
    html += "<section id=\"result\" class=\"" + std::string(result.reachable ? "good" : "bad") + "\" data-code=\"" +
            EscapeHtml(result.reason) + "\"><h2>" +
            EscapeHtml((result.reachable ? kReachable : kNotReachable).In(language)) + "</h2>";
    html += Paragraph(Reason(result.reason).In(language));
    // The greeting line is shown only for this one reason, so the greeting is ignored for all
    // other reasons.
    if (result.reason == "other-service")
        html += "<p>" + EscapeHtml(kGreeting.In(language)) + EscapeHtml(kColon.In(language)) + "<code>" +
                EscapeHtml(result.greeting) +
                "</code></p>";
    const std::string colon(kColon.In(language));
    // Paragraph escapes the whole joined text, so the caller's address and port need no separate
    // escaping. The protocol is written as tcp because the form only ever sends tcp.
    html += Paragraph(std::string(kAddress.In(language)) + colon + std::string(address) + " \u00b7 " +
                      std::string(kPort.In(language)) + colon + std::string(port) + "/tcp \u00b7 " +
                      std::string(kElapsedMs.In(language)) + colon + std::to_string(result.elapsedMs));
    return html + "</section>";
}

}  // namespace

// Escapes the five characters that matter in HTML text and in single- or double-quoted attributes.
// For example, a"b<c becomes a&quot;b&lt;c; all other bytes, UTF-8 included, pass through
// unchanged.
std::string EscapeHtml(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Built once, on the first call, since both hashes come from constant texts. default-src 'none'
// blocks anything not listed; connect-src 'self' allows the script's fetches, and form-action
// 'self' allows the plain POST to /check.
const std::string& PagePolicy()
{
    static const std::string policy = "default-src 'none'; script-src " + Hash(kScript) + "; style-src " +
                                      Hash(kStyle) +
                                      "; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                                      "base-uri 'none'";
    return policy;
}

HttpAnswer PageAnswer(unsigned status, PageLanguage language, std::string_view address, std::string_view port,
                      const std::optional<PageResult>& result)
{
    using namespace page_text;
    // Every phrase goes through EscapeHtml, whether it ends up in text or in the lang attribute.
    const auto text = [language](const Phrase& phrase) { return EscapeHtml(phrase.In(language)); };
    // An empty address is shown as "-". The port is escaped because it goes inside the input's
    // double-quoted value attribute.
    std::string html = "<!DOCTYPE html>\n<html lang=\"" + text(kLangTag) +
                       "\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
                       text(kTitle) + "</title><style>" + std::string(kStyle) + "</style></head>\n<body><main><h1>" +
                       text(kTitle) + "</h1>\n" + Paragraph(kIntro.In(language)) + "\n<p>" + text(kYourAddress) +
                       text(kColon) + "<strong id=\"address\">" + EscapeHtml(address.empty() ? "-" : address) +
                       "</strong></p>\n"
                       "<form id=\"check\" method=\"post\" action=\"/check\"><label for=\"port\">" +
                       text(kPort) +
                       "</label> <input id=\"port\" name=\"port\" type=\"number\" min=\"1\" max=\"65535\" "
                       "step=\"1\" required value=\"" +
                       EscapeHtml(port) +
                       "\"><input type=\"hidden\" name=\"protocol\" value=\"tcp\"> <button type=\"submit\">" +
                       text(kCheck) + "</button></form>\n<p class=\"hint\">" + text(kHint) + "</p>\n";
    // Without a result the empty, hidden section is still written, because the script looks it up
    // by id and fills it.
    if (result)
        html += ResultBox(language, address, port, *result);
    else
        html += "<section id=\"result\" hidden></section>";
    // The JSON texts element comes before the script element, so it already exists when the script
    // runs and reads it by id.
    html += "\n</main>\n<script type=\"application/json\" id=\"texts\">" + ScriptTexts(language) + "</script>\n<script>" +
            std::string(kScript) + "</script>\n</body></html>\n";

    // The fourth member holds the headers, which start empty and are filled below.
    HttpAnswer answer{status, "text/html; charset=utf-8", std::move(html), {}};
    answer.headers.emplace_back("Content-Security-Policy", PagePolicy());
    answer.headers.emplace_back("Content-Language", std::string(kLangTag.In(language)));
    // Tells caches that the body and Content-Language differ with the request's Accept-Language
    // header.
    answer.headers.emplace_back("Vary", "Accept-Language");
    // Under "no-referrer" a browser sends "Origin: null" with the form's POST,
    // which the service refuses; its own origin it may name.
    answer.headers.emplace_back("Referrer-Policy", "same-origin");
    return answer;
}

}  // namespace server
