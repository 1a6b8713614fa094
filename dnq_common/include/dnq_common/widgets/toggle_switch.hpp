#pragma once
// The toolkit's missing on/off switch.

namespace dnq_common::widgets::toggle_switch {

/// A two-state switch drawn as a rounded track with a knob; flips `*value` when clicked and
/// reports the change.
bool toggle_switch(const char* str_id, bool* value);

}  // namespace dnq_common::widgets::toggle_switch
