#pragma once
// The embedded band-detection model: the one process-wide inference session built from it and
// the byte that tells how far loading got. Both sit behind locks that are only ever tried: a
// busy lock means "skip" (no write, no session for this detection, no state shown).
//
// Detection borrows the session for one run:
//   if (auto model = try_lock_band_detection_model(); model && model->session()) {
//       contours = processor.find_bands_ai(*model->session());
//   }
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/platform/page_memory.hpp"
#include "dnq_common/utils/error.hpp"

namespace dnq_common::image_processing {

/// How far loading the model got.
enum class ModelLoadState : std::uint8_t { NotTried = 0, Loading = 1, Loaded = 2, Failed = 3 };

/// Side of the square image the model sees.
inline constexpr std::uint32_t kModelSide = 1024;

/// The first output of one run, copied out of the runtime: its shape and its values row-major.
struct ModelOutput {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

/// The first output of one run where the runtime holds it: valid only while it is handed over.
struct ModelOutputView {
    std::span<const std::int64_t> shape;
    std::span<const float> values;
};

/// An inference session over an ONNX model, with its input and output names in model order.
/// Move-only; the runtime's types stay inside the library.
class BandDetectionSession {
  public:
    BandDetectionSession(BandDetectionSession&&) noexcept;
    BandDetectionSession& operator=(BandDetectionSession&&) noexcept;
    ~BandDetectionSession();

    /// Builds a session from model bytes (the options of the program's one session: all graph
    /// optimisations, `intra_op_threads()` threads, the runtime's own CPU memory arena off in
    /// favour of working memory kept between runs, CoreML first on Apple builds).
    /// The bytes must outlive the session. Fails with the runtime's error message.
    static std::expected<BandDetectionSession, utils::Error> create(
        std::span<const std::byte> model_bytes);

    const std::vector<std::string>& input_names() const;
    const std::vector<std::string>& output_names() const;

    /// One run over `input` (kModelSide x kModelSide floats, shape [1,1,1024,1024], used in
    /// place): the input bound to the first input name, every output requested, the first one
    /// returned. Fails when the tensor cannot be made, the run fails, it yields no output or
    /// the first output is not a float tensor.
    std::expected<ModelOutput, utils::Error> run(std::span<float> input);

    /// `run`, handing the first output to `use` where the runtime holds it instead of copying
    /// it out. The same failures; an exception from `use` is one too.
    std::expected<void, utils::Error> run(std::span<float> input,
                                          const std::function<void(ModelOutputView)>& use);

  private:
    struct Impl;
    explicit BandDetectionSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// Intra-op threads of a session: the cores this process may run on, at most 4.
int intra_op_threads();

/// The model held in the program's read-only data.
std::span<const std::byte> embedded_model_bytes();

/// Builds the process-wide session from the embedded model unless one is stored already.
/// The outcome is also carried by the load state, the log and alert 53, so callers may ignore
/// the result.
std::expected<void, utils::Error> try_load();

/// `try_load` over other model bytes (which must live as long as the process). For tests.
std::expected<void, utils::Error> try_load_from(std::span<const std::byte> model_bytes);

/// Writes the load state unless its lock is busy.
void set_model_load_state(ModelLoadState state);

/// The load state, or nothing when its lock is busy.
std::optional<ModelLoadState> try_model_load_state();

/// The load state, held under its lock for as long as this object lives.
class LockedModelLoadState {
  public:
    ModelLoadState& state() { return *state_; }

  private:
    friend std::optional<LockedModelLoadState> try_lock_model_load_state();
    LockedModelLoadState(std::unique_lock<std::mutex> lock, ModelLoadState& state)
        : lock_(std::move(lock)), state_(&state) {}

    std::unique_lock<std::mutex> lock_;
    ModelLoadState* state_;
};

/// The load state if its lock is free right now; empty when it is busy.
std::optional<LockedModelLoadState> try_lock_model_load_state();

/// The process-wide session slot, held under its lock for as long as this object lives.
class LockedBandDetectionModel {
  public:
    /// The stored session; null when none is loaded.
    BandDetectionSession* session() { return slot_->has_value() ? &**slot_ : nullptr; }

  private:
    friend std::optional<LockedBandDetectionModel> try_lock_band_detection_model();
    LockedBandDetectionModel(std::unique_lock<std::mutex> lock,
                             std::optional<BandDetectionSession>& slot)
        : lock_(std::move(lock)), slot_(&slot) {}

    std::unique_lock<std::mutex> lock_;
    std::optional<BandDetectionSession>* slot_;
};

/// The session slot if its lock is free right now; empty when it is busy.
std::optional<LockedBandDetectionModel> try_lock_band_detection_model();

/// The size an image is scaled to for the model so that it touches the model's square on its
/// limiting side: s = min(1024 / width, 1024 / height) in 32-bit floats, each side s x size
/// rounded half away from zero. Zero when the image has no pixels or a side rounds to 0.
struct FittedSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const FittedSize&) const = default;
};
FittedSize fitted_size(std::uint32_t width, std::uint32_t height);

/// The binary band mask from a model output: channel 1 of batch 0 over the fitted area,
/// clamped to 0 .. 1 (NaN as 0) and truncated to bytes, resized with Lanczos3 to
/// `width` x `height` and cut at 128 (above: 255, else 0). Nothing when the output is not
/// rank 4 with at least 2 channels of 1024 x 1024, or a size is 0.
std::optional<GrayImage> band_mask_from_output(const ModelOutput& output, FittedSize fitted,
                                               std::uint32_t width, std::uint32_t height);

/// A binary band mask in memory of its own (the detection's large buffers avoid the page
/// faults of fresh heap memory, see platform/page_memory.hpp).
struct BandMask {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    platform::PageBuffer<std::uint8_t> pixels;

    GrayView view() const { return {width, height, pixels.span()}; }
};

/// The model path up to the mask: `gray` fitted to the model's square at its top-left (the
/// rest 0), one run, then the mask of `band_mask_from_output` at the size of `gray`, read from
/// the runtime's output in place. Nothing when a size is 0 or the run or its output fails
/// (logged as a warning).
std::optional<BandMask> find_band_mask_ai(GrayView gray, BandDetectionSession& session);

}  // namespace dnq_common::image_processing
