// SPDX-License-Identifier: Apache-2.0
#include "start_failure.h"

#include "server_url.h"

namespace quorvex::tools {
namespace {

using Category = QUORVEX::QvAsrStartFailureCategory;

struct Server {
    std::string where; // host:port
    std::string path;
    std::string host;
    int timeoutSeconds;
};

Server serverOf(const Options& options) {
    std::string why;
    std::optional<ServerUrl> url = parseServerUrl(options.url, why);
    if (!url) return {options.url, "/", options.url, options.timeoutSeconds};
    return {url->where(), url->path, url->host, options.timeoutSeconds};
}

std::string retryHint(int seconds) { return seconds > 0 ? "retry in " + std::to_string(seconds) + " s" : "retry later"; }

Verdict upgradeRefused(const StartFailureNote& failure, const Server& server) {
    if (failure.status == 503)
        return {kConnectionFailed, server.where + " takes no new sessions now (503: shutting down or busy); " +
                                       retryHint(failure.retryAfterSeconds) + ", or use another server"};
    if (failure.status == 404)
        return {kNoAnswer, server.where + " has no WebSocket on " + server.path + " (404); is the path right?"};
    return {kNoAnswer, server.where + " refused the WebSocket upgrade on " + server.path + " (HTTP " +
                           std::to_string(failure.status) + "); is it a quorvex server, and is the path right?"};
}

Verdict sessionRefused(const StartFailureNote& failure) {
    std::string said = " (" + std::to_string(failure.status) + (failure.text.empty() ? "" : ": " + failure.text) + ")";
    switch (failure.status) {
    case 401: return {kSessionRefused, "the server refused the session: wrong token" + said + "; check --token"};
    case 503: return {kRetryLater, "the server is busy and takes no new session now" + said + "; retry later"};
    case 429:
        return {kRetryLater, "the server refused the session: too many attempts" + said +
                                 "; slow down, and retry later"};
    default: return {kSessionRefused, "the server refused the session" + said};
    }
}

Verdict proxyFailed(const StartFailureNote& failure, const Server& server) {
    std::string hint = failure.status == 407   ? "; it asks for credentials: --proxy http://USER:PASSWORD@HOST:PORT"
                       : failure.status == 403 ? "; it does not allow a tunnel to " + server.where
                                               : "";
    return {kProxyFailed, "the proxy failed, not the server (" + failure.text + ")" + hint +
                              "; check --proxy and the environment's proxy, or go direct with --no-proxy"};
}

Verdict connectionFailed(const StartFailureNote& failure, const Server& server) {
    std::string within = std::to_string(server.timeoutSeconds) + " s";
    switch (failure.category) {
    case Category::NameNotResolved: return {kNameUnknown, "cannot resolve the host name '" + server.host + "'"};
    case Category::ConnectionRefused:
        return {kConnectionFailed, "connection to " + server.where + " refused; is the server running on that port?"};
    case Category::ConnectTimeout: return {kConnectionFailed, "no answer from " + server.where + " within " + within};
    case Category::AnswerTimeout:
        return {kNoAnswer, server.where + " accepted the connection but did not answer within " + within + " (" +
                               failure.text + "); is it a quorvex server, and is the path right?"};
    case Category::TlsHandshakeFailed:
        return {kTlsFailed, "TLS handshake with " + server.where + " failed (" + failure.text +
                                "); is it a wss:// server? Use ws:// for a plain one"};
    case Category::CertificateRejected:
        return {kCertificateRejected, "the certificate of " + server.where + " was not accepted (" + failure.text +
                                          "); for a private CA give --ca-file FILE, or skip the check with --insecure"};
    default: return {kConnectionFailed, "cannot connect to " + server.where + " (" + failure.text + ")"};
    }
}

} // namespace

Verdict explainStartFailure(const std::optional<StartFailureNote>& failure, const Options& options) {
    Server server = serverOf(options);
    if (!failure) return {kConnectionFailed, "cannot connect to " + server.where};
    switch (failure->category) {
    case Category::UpgradeRefused: return upgradeRefused(*failure, server);
    case Category::SessionRefused: return sessionRefused(*failure);
    case Category::ProxyFailed: return proxyFailed(*failure, server);
    default: return connectionFailed(*failure, server);
    }
}

} // namespace quorvex::tools
