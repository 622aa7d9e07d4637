// The updater's network: the feed and the download over the program's HTTPS client.
#pragma once

#include <memory>

#include "app_update/updater.h"
#include "platform/https_client.h"

namespace tamri::app_update {

// 10 s to connect; a download that receives nothing for 60 s fails.
platform::HttpsClientOptions update_client_options();

// A new client for every request, as every other service request has.
std::shared_ptr<UpdateTransport> https_update_transport(platform::HttpsClientOptions options = update_client_options());

}  // namespace tamri::app_update
