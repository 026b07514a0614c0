#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavlion::desktop {

class AppState;

// What one front-end command answers: its JSON result, or the error text the page shows.
using InvokeAnswer = std::expected<nlohmann::ordered_json, std::string>;

// Receives the answer of one call. Called exactly once per call, possibly on another thread
// than the one that made the call (the commands that wait run as tasks).
using Responder = std::function<void(InvokeAnswer)>;

// The seam between a window shell and the ten commands: one call is the command's name, its
// JSON argument object and the responder that takes the answer.
void handle_invoke(AppState& state, std::string_view command, const nlohmann::ordered_json& args,
                   Responder respond);

}  // namespace kavlion::desktop
