#pragma once
// Inputs for fuzzing the readers of request records: a valid seed derived
// from a record's described fields, and mutations of it that a careless or
// hostile client could send (wrong types, extreme numbers, number-like
// strings, deep nesting, broken UTF-8, missing and unknown keys, huge values,
// broken JSON). Everything is drawn from one seeded generator, so a run is
// the same on every machine and a failure can be replayed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <nlohmann/json.hpp>

#include "json/record_traits.hpp"

namespace plivon::fuzz {

// A deterministic source. The distributions of <random> may differ between
// standard libraries; these helpers do not.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : engine_(seed) {}
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine_() % n); }
    bool percent(unsigned p) { return below(100) < p; }
    template <class C>
    const auto& pick(const C& options) {
        return options[below(std::size(options))];
    }

private:
    std::mt19937_64 engine_;
};

// Values for fields whose names say which row they refer to: a seed that
// names rows that exist gets past the lookups into the work behind them.
using KnownValues = std::map<std::string, nlohmann::json, std::less<>>;

class Seeder {
public:
    explicit Seeder(const KnownValues& known) : known_(known) {}

    template <class T>
    nlohmann::json record() {
        nlohmann::json out = nlohmann::json::object();
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto member) {
            using F = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
            const std::string key(json::record_key<T>(member.name));
            out[key] = value<F>(key);
        });
        return out;
    }

    template <class F>
    nlohmann::json value(std::string_view name) {
        if constexpr (json::is_optional<F>::value) {
            return value<typename F::value_type>(name);
        } else if constexpr (std::is_same_v<F, std::string>) {
            if (auto known = find(name); known && known->is_string()) return *known;
            // Distinct texts, so that a created row never collides with the
            // one before it.
            return "fz-" + std::to_string(++counter_);
        } else if constexpr (std::is_same_v<F, bool>) {
            return true;
        } else if constexpr (std::is_arithmetic_v<F>) {
            if (auto known = find(name); known && known->is_number()) return *known;
            if constexpr (std::is_floating_point_v<F>) return 2.5;
            else return 1;
        } else if constexpr (std::is_same_v<F, nlohmann::json>) {
            return nlohmann::json::object();
        } else if constexpr (json::is_vector<F>::value) {
            return nlohmann::json::array({value<typename F::value_type>(name)});
        } else if constexpr (boost::describe::has_describe_members<F>::value) {
            return record<F>();
        } else {
            static_assert(sizeof(F) == 0, "no seed for this field type");
        }
    }

    // Query records: every field as key=value text.
    template <class T>
    std::vector<std::pair<std::string, std::string>> query() {
        std::vector<std::pair<std::string, std::string>> out;
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto member) {
            using F = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
            using V = typename unwrap<F>::type;
            const std::string key(member.name);
            if constexpr (std::is_same_v<V, bool>) {
                out.emplace_back(key, "true");
            } else if constexpr (std::is_arithmetic_v<V>) {
                auto known = find(key);
                out.emplace_back(key, known && known->is_number() ? known->dump() : "1");
            } else {
                const nlohmann::json v = value<std::string>(key);
                out.emplace_back(key, v.get<std::string>());
            }
        });
        return out;
    }

private:
    template <class F>
    struct unwrap {
        using type = F;
    };
    template <class F>
    struct unwrap<std::optional<F>> {
        using type = F;
    };

    std::optional<nlohmann::json> find(std::string_view name) const {
        auto it = known_.find(name);
        if (it == known_.end()) return std::nullopt;
        return it->second;
    }

    const KnownValues& known_;
    std::uint64_t counter_ = 0;
};

// One input and what was done to the seed to make it.
struct Input {
    std::string text;  // a body, or a query string without '?'
    std::string what;
};

// A mutation of a JSON body's seed, at most `max_size` bytes long (a body
// over the server's limit is refused before it is read, and may be cut off
// while it is still being sent).
Input mutate_body(const nlohmann::json& seed, Rng& rng, std::size_t max_size);

// A mutation of a query's pairs (values percent-encoded unless the mutation
// is about the encoding itself).
Input mutate_query(const std::vector<std::pair<std::string, std::string>>& seed, Rng& rng);

// The query string of pairs, percent-encoded.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// Text for a failure message: printable ASCII kept, the rest escaped, cut
// after `limit` bytes.
std::string printable(std::string_view text, std::size_t limit = 400);

}  // namespace plivon::fuzz
