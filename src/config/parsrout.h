// Routing rules: route.cfg, the route table and the Direct and NoTouch lists.
#pragma once

namespace quendal {

struct RunState;

struct RoutingTables {};

}  // namespace quendal
