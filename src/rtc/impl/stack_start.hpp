#pragma once
// The stack's process-wide start, once, before the first connection is built.

namespace mirun::rtc::impl {

void start_stack();

}  // namespace mirun::rtc::impl
