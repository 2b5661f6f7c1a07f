#pragma once
// The hooks of runtime/hooks.hpp, filled from the areas and the sync layer.
// This is the only place that knows both ends of each; the start-up routine
// installs them on the state before it is shared.

#include <string>

#include "runtime/hooks.hpp"

namespace plivon::app {

// Every hook set to the code it stands for.
runtime::AreaHooks area_hooks();

// The start-up's refusal naming each hook left unset; empty when none is.
std::string unset_hooks_text(const runtime::AreaHooks& hooks);

}  // namespace plivon::app
