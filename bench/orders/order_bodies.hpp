#pragma once
// The order a bench till rings up and the kitchen round it adds: three lines
// with add-ons, then two more lines.

#include <string>

namespace plivon::bench {

inline const std::string kOrderCreateBody =
    R"({"table_id":null,"guest_count":2,"items":[)"
    R"({"item_id":"it-1","item_name":"Masala Tea","quantity":2,"unit_price":40,"batch_number":1,)"
    R"("addons":[{"addon_id":"ad-1","addon_name":"Ginger","price":5},{"addon_id":"ad-2","addon_name":"Honey","price":10}]},)"
    R"({"item_id":"it-2","item_name":"Paneer Roll","quantity":1,"unit_price":120,"batch_number":1,)"
    R"("addons":[{"addon_id":"ad-3","addon_name":"Cheese","price":25}]},)"
    R"({"item_id":"it-3","item_name":"Lime Soda","quantity":1,"unit_price":60,"batch_number":1}]})";

inline const std::string kOrderRoundBody =
    R"({"items":[{"item_id":"it-4","item_name":"Samosa","quantity":2,"unit_price":25,"batch_number":2},)"
    R"({"item_id":"it-1","item_name":"Masala Tea","quantity":1,"unit_price":40,"batch_number":2}]})";

}  // namespace plivon::bench
