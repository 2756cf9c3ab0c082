// SPDX-License-Identifier: MIT
#include "server/HttpAnswer.h"

#include <QJsonDocument>

namespace server {

HttpAnswer TextAnswer(unsigned status, std::string body)
{
    // No headers of its own, so the answer carries only CommonHeaders.
    return HttpAnswer{status, "text/plain; charset=utf-8", std::move(body), {}};
}

HttpAnswer JsonAnswer(unsigned status, const QJsonObject& object)
{
    // Compact JSON on one line, ended by a newline.
    return HttpAnswer{status, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + '\n', {}};
}

HttpAnswer ErrorAnswer(unsigned status, std::string_view code, std::string_view message)
{
    QJsonObject object;
    // Converted from UTF-8 with an explicit length, so the views need no terminating NUL.
    object.insert("error", QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())));
    object.insert("message", QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
    return JsonAnswer(status, object);
}

const std::vector<std::pair<std::string, std::string>>& CommonHeaders()
{
    // Built once on first call (a function-local static, initialised thread-safely) and returned
    // by reference, so every answer uses the same list.
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    return headers;
}

}  // namespace server
