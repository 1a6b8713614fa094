#pragma once
// When the event loop draws: a few frames after start-up and after each burst of input (the
// toolkit settles hover and click states one frame after the input that changed them), then
// only on repaint requests, so an idle window sleeps.
#include <functional>

struct ImGuiContext;

namespace dnq_common::platform {

class FramePacer {
  public:
    /// Frames drawn after the input that woke the loop.
    static constexpr int kFramesAfterInput = 2;

    /// Whether the loop may sleep until the next event; otherwise it polls and goes on drawing.
    bool may_wait() const { return frames_to_settle_ == 0; }
    /// After the events of a wake-up were gathered: whether to draw a frame now. `input_seen`:
    /// input arrived since the last frame; `repaint_due`: a requested repaint is due.
    bool should_draw(bool input_seen, bool repaint_due);
    /// After a frame: `toolkit_holds_input` says the toolkit kept input events queued for later
    /// frames (it hands a key's press and release, or text typed after a key, to separate
    /// frames). Those frames are drawn without waiting for another wake-up.
    void after_frame(bool toolkit_holds_input);

  private:
    // The toolkit sizes a new window in its first frame and shows it in the next.
    int frames_to_settle_ = 1 + kFramesAfterInput;
};

/// Whether `ctx` holds input events or typed characters it has not handed to a frame yet.
bool toolkit_holds_queued_input(const ImGuiContext& ctx);

/// Before the window goes: draws, with `draw_frame`, the frames that hand the input gathered
/// with the close request to the application. `input_seen`: input arrived since the last frame.
void deliver_input_before_close(bool input_seen, const ImGuiContext& ctx,
                                const std::function<void()>& draw_frame);

}  // namespace dnq_common::platform
