#pragma once

// Whether the service was told to accept gateway certificates that fail the checks ("ignore-ssl-errors").
namespace gateway_ssl_policy {

bool ignoreSslErrors();

} // namespace gateway_ssl_policy
