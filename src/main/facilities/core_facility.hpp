// Read-only queries about the application and its window.
#pragma once

#include <string>

#include "main/app.hpp"
#include "main/bridge/bridge.hpp"

namespace corvessa {

// What the window backend can tell about the window.
class WindowQueries {
public:
    virtual ~WindowQueries() = default;
    virtual std::string window_title() const = 0;
    // Inner size in logical pixels.
    virtual std::pair<int, int> window_inner_size() const = 0;
};

class CoreFacility final : public Facility {
public:
    CoreFacility(const AppIdentity& identity, const WindowQueries& window);
    std::string_view prefix() const override { return "core"; }
    void call(std::string_view op, const RequestJson& args, AnswerFn done) override;

private:
    const AppIdentity& identity_;
    const WindowQueries& window_;
};

}  // namespace corvessa
