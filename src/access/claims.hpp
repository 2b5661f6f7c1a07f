#pragma once
// The content of a staff token. Once verified it is the request's caller, so
// both share one record.

#include "http/caller.hpp"

namespace plivon::access {

using Claims = http::Caller;

}  // namespace plivon::access
