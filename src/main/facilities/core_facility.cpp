/*
 * Answers the page's core requests: product name, version and identifier from the app identity,
 * and the window's title and inner size from the window queries; any other op is answered as not
 * found, named with a "core:" prefix.
 */
#include "main/facilities/core_facility.hpp"

namespace corvessa {

CoreFacility::CoreFacility(const AppIdentity& identity, const WindowQueries& window)
    : identity_(identity), window_(window) {}

// Every branch calls done exactly once, and args is never read.
void CoreFacility::call(std::string_view op, const RequestJson& /*args*/, AnswerFn done) {
    if (op == "app_name") {
        done(Json(std::string(identity_.product_name)));
    } else if (op == "app_version") {
        done(Json(std::string(identity_.version)));
    } else if (op == "app_identifier") {
        done(Json(std::string(identity_.identifier)));
    } else if (op == "window_title") {
        done(Json(window_.window_title()));
    } else if (op == "window_inner_size") {
        // The size goes back as an object with width and height fields.
        auto [width, height] = window_.window_inner_size();
        Json size = Json::object();
        size["width"] = width;
        size["height"] = height;
        done(std::move(size));
    } else {
        done(std::unexpected(not_found_text("core:" + std::string(op))));
    }
}

}  // namespace corvessa
