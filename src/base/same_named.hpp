#pragma once
// Moving the fields of one described record into the fields of the same name
// of another (a stored row into its reply record, say). A field is taken
// when its value converts to the target field's type; the others are left
// for the caller.

#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

namespace plivon::base {

template <typename To, typename From>
void move_same_named(To& to, From&& from) {
    using F = std::remove_cvref_t<From>;
    using ToMembers = boost::describe::describe_members<To, boost::describe::mod_public>;
    using FromMembers = boost::describe::describe_members<F, boost::describe::mod_public>;
    boost::mp11::mp_for_each<ToMembers>([&](auto t) {
        boost::mp11::mp_for_each<FromMembers>([&](auto f) {
            using Target = decltype(to.*t.pointer);
            using Source = decltype(std::move(from.*f.pointer));
            // Names compare at compile time: the copy is a plain list of moves.
            if constexpr (std::string_view(std::remove_cvref_t<decltype(t)>::name) ==
                              std::string_view(std::remove_cvref_t<decltype(f)>::name) &&
                          std::is_assignable_v<Target&, Source>) {
                to.*t.pointer = std::move(from.*f.pointer);
            }
        });
    });
}

}  // namespace plivon::base
