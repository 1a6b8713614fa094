#include "dnq_common/image_processing/band_detection_model.hpp"

#include <fmt/ranges.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

#include "dnq_common/image_processing/resize.hpp"
#include "dnq_common/models/alert.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/page_memory.hpp"

// Written by band_model_data.S.
extern "C" {
extern const std::byte dnq_band_model_start[];
extern const std::byte dnq_band_model_end[];
extern const std::uint64_t dnq_band_model_size;
}

namespace dnq_common::image_processing {
namespace {

using utils::Error;
using utils::ErrorKind;

constexpr std::string_view kTarget = "dnq_common::image_processing::band_detection_model";
// find_bands_ai belongs to the image processor; its warnings carry that module's name.
constexpr std::string_view kProcessorTarget = "dnq_common::image_processing::image_processor";
// At most this many intra-op threads; fewer when the process may run on fewer cores, since
// threads beyond the cores only wait for each other (and hold the cores from the rest).
constexpr int kMaxIntraOpThreads = 4;
constexpr std::size_t kModelPixels = std::size_t{kModelSide} * kModelSide;

spdlog::logger& log() {
    return platform::logging::logger(kTarget);
}

Error runtime_error(const std::exception& error) {
    return Error{ErrorKind::Other, error.what()};
}

// The runtime's own messages are dropped: none reach the console or the program's log.
void drop_runtime_message(void* /*param*/, OrtLoggingLevel /*severity*/, const char* /*category*/,
                          const char* /*logid*/, const char* /*code_location*/,
                          const char* /*message*/) {}

#if defined(__linux__)
// The working memory of a run. Fresh memory from the operating system costs a page fault per
// 4 KiB the first time it is touched (some 26,000 a run for the embedded model), which on a
// virtual machine costs several times the network itself; and memory given back after a run
// must be faulted in again by the next, which after a pause of a few seconds is slower still.
// So blocks of 2 MiB and more get mappings of their own with huge pages asked for, and a
// released mapping is kept for the next run (see platform/page_memory.hpp): a detection after
// a pause costs what one back to back does. Smaller blocks come from the C library. The
// runtime uses this allocator in place of its CPU provider's own for every session that opts
// in (session.use_env_allocators).
class RunMemory : public OrtAllocator {
  public:
    RunMemory() : OrtAllocator{}, info_("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault) {
        version = ORT_API_VERSION;
        Alloc = [](OrtAllocator* /*self*/, std::size_t size) {
            // The runtime writes every tensor before it reads it: no clearing needed.
            return size >= kOwnMapping ? platform::allocate_uncleared_pages(size)
                                       : platform::allocate_from_heap(size);
        };
        Free = [](OrtAllocator* /*self*/, void* block) { platform::release_pages(block); };
        Info = [](const OrtAllocator* self) -> const OrtMemoryInfo* {
            return static_cast<const RunMemory*>(self)->info_;
        };
    }

  private:
    static constexpr std::size_t kOwnMapping = std::size_t{2} << 20;
    Ort::MemoryInfo info_;
};
#endif

// The runtime environment, created at the first session creation and kept until exit. Declared
// before the session slot so that a stored session is released before it.
struct Environment {
    explicit Environment(Ort::Env made) : env(std::move(made)) {}

#if defined(__linux__)
    // Declared first: it must outlive the environment it is registered with.
    RunMemory run_memory;
#endif
    Ort::Env env;
    bool shared_run_memory = false;
};
std::once_flag environment_once;
std::optional<Environment> environment_slot;

// Throws Ort::Exception when the environment cannot be made; the next call tries again.
Environment& environment() {
    std::call_once(environment_once, [] {
        Ort::Env env(ORT_LOGGING_LEVEL_VERBOSE, "default", drop_runtime_message, nullptr);
        env.EnableTelemetryEvents();
        Environment& made = environment_slot.emplace(std::move(env));
#if defined(__linux__)
        // Without it, sessions use their provider's own allocator.
        Ort::Status registered(Ort::GetApi().RegisterAllocator(made.env, &made.run_memory));
        made.shared_run_memory = registered.IsOK();
#endif
    });
    return *environment_slot;
}

// BAND_DETECTION_MODEL: the stored session; absent until the first successful load.
struct ModelSlot {
    std::mutex lock;
    std::optional<BandDetectionSession> session;
};
ModelSlot model_slot;

// BAND_DETECTION_MODEL_LOAD_STATE.
struct LoadStateSlot {
    std::mutex lock;
    ModelLoadState state = ModelLoadState::NotTried;
};
LoadStateSlot load_state_slot;

}  // namespace

int intra_op_threads() {
    int cores = 0;
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = CPU_COUNT(&allowed);
#endif
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, kMaxIntraOpThreads);
}

struct BandDetectionSession::Impl {
    Ort::Session session;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
};

BandDetectionSession::BandDetectionSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BandDetectionSession::BandDetectionSession(BandDetectionSession&&) noexcept = default;
BandDetectionSession& BandDetectionSession::operator=(BandDetectionSession&&) noexcept = default;
BandDetectionSession::~BandDetectionSession() = default;

const std::vector<std::string>& BandDetectionSession::input_names() const {
    return impl_->input_names;
}

const std::vector<std::string>& BandDetectionSession::output_names() const {
    return impl_->output_names;
}

std::expected<BandDetectionSession, Error> BandDetectionSession::create(
    std::span<const std::byte> model_bytes) {
    try {
        Environment& runtime = environment();
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        options.SetIntraOpNumThreads(intra_op_threads());
#ifdef __APPLE__
        try {
            options.AppendExecutionProvider("CoreML", {});
        } catch (const Ort::Exception&) {
            // CoreML unavailable: the CPU provider runs the whole graph.
        }
#endif
        // No arena of the CPU provider's own: where the environment's allocator is shared, it
        // keeps the working memory between runs; elsewhere memory goes back after each run.
        options.DisableCpuMemArena();
        if (runtime.shared_run_memory) options.AddConfigEntry("session.use_env_allocators", "1");
        // The blocked channel layout pads every tensor to 8 or 16 channels: the model's
        // one-channel head, upsampled to 1024 x 1024 in that layout, alone takes 64 MiB and a
        // third of the run. Without it the convolutions run about as fast.
        options.AddConfigEntry("optimization.disable_specified_optimizers", "NchwcTransformer");

        Ort::Session session(runtime.env, model_bytes.data(), model_bytes.size(), options);
        auto impl = std::make_unique<Impl>(Impl{std::move(session), {}, {}});
        Ort::AllocatorWithDefaultOptions allocator;
        const std::size_t inputs = impl->session.GetInputCount();
        const std::size_t outputs = impl->session.GetOutputCount();
        for (std::size_t i = 0; i < inputs; ++i) {
            impl->input_names.emplace_back(impl->session.GetInputNameAllocated(i, allocator).get());
        }
        for (std::size_t i = 0; i < outputs; ++i) {
            impl->output_names.emplace_back(
                impl->session.GetOutputNameAllocated(i, allocator).get());
        }
        return BandDetectionSession(std::move(impl));
    } catch (const std::exception& error) {
        return std::unexpected(runtime_error(error));
    }
}

std::expected<ModelOutput, Error> BandDetectionSession::run(std::span<float> input) {
    ModelOutput result;
    const auto ran = run(input, [&](ModelOutputView output) {
        result.shape.assign(output.shape.begin(), output.shape.end());
        result.values.assign(output.values.begin(), output.values.end());
    });
    if (!ran) return std::unexpected(ran.error());
    return result;
}

std::expected<void, Error> BandDetectionSession::run(
    std::span<float> input, const std::function<void(ModelOutputView)>& use) {
    if (input.size() != kModelPixels) {
        return std::unexpected(Error{ErrorKind::InvalidInput, "input is not 1024 x 1024 floats"});
    }
    if (impl_->input_names.empty() || impl_->output_names.empty()) {
        return std::unexpected(Error{ErrorKind::InvalidData, "model has no input or no output"});
    }
    try {
        const std::array<std::int64_t, 4> shape{1, 1, kModelSide, kModelSide};
        const Ort::MemoryInfo memory("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault);
        // The tensor reads the caller's array in place.
        const Ort::Value tensor = Ort::Value::CreateTensor<float>(
            memory, input.data(), input.size(), shape.data(), shape.size());

        const char* input_name = impl_->input_names.front().c_str();
        std::vector<const char*> output_names;
        output_names.reserve(impl_->output_names.size());
        for (const std::string& name : impl_->output_names) output_names.push_back(name.c_str());

        std::vector<Ort::Value> outputs =
            impl_->session.Run(Ort::RunOptions{nullptr}, &input_name, &tensor, 1,
                               output_names.data(), output_names.size());
        if (outputs.empty()) {
            return std::unexpected(Error{ErrorKind::InvalidData, "model run gave no output"});
        }
        Ort::Value& first = outputs.front();
        if (!first.IsTensor()) {
            return std::unexpected(Error{ErrorKind::InvalidData, "first output is not a tensor"});
        }
        const auto info = first.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return std::unexpected(
                Error{ErrorKind::InvalidData, "first output is not a float tensor"});
        }
        const std::vector<std::int64_t> output_shape = info.GetShape();
        const float* values = first.GetTensorMutableData<float>();
        use({output_shape, {values, info.GetElementCount()}});
        return {};
    } catch (const std::exception& error) {
        return std::unexpected(runtime_error(error));
    }
}

std::span<const std::byte> embedded_model_bytes() {
    return {dnq_band_model_start, static_cast<std::size_t>(dnq_band_model_size)};
}

std::optional<LockedModelLoadState> try_lock_model_load_state() {
    std::unique_lock lock(load_state_slot.lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return LockedModelLoadState(std::move(lock), load_state_slot.state);
}

void set_model_load_state(ModelLoadState state) {
    if (auto locked = try_lock_model_load_state()) locked->state() = state;
    // busy: the state keeps its previous value
}

std::optional<ModelLoadState> try_model_load_state() {
    auto locked = try_lock_model_load_state();
    if (!locked) return std::nullopt;
    return locked->state();
}

std::optional<LockedBandDetectionModel> try_lock_band_detection_model() {
    std::unique_lock lock(model_slot.lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return LockedBandDetectionModel(std::move(lock), model_slot.session);
}

std::expected<void, Error> try_load() {
    return try_load_from(embedded_model_bytes());
}

std::expected<void, Error> try_load_from(std::span<const std::byte> model_bytes) {
    if (auto model = try_lock_band_detection_model(); model && model->session()) {
        log().info("Band detection model already loaded");
        return {};
    }
    set_model_load_state(ModelLoadState::Loading);
    log().info("Attempting to enable CoreML execution provider for Apple target.");

    auto session = BandDetectionSession::create(model_bytes);
    if (!session) {
        log().error("Failed to load band detection model: {}", session.error().message);
        models::add_alert_from_code(models::AlertCode::ModelLoadFailed);
        set_model_load_state(ModelLoadState::Failed);
        return std::unexpected(session.error());
    }
    log().info("Band detection model loaded successfully");

    // The state says "loaded" only once the session is stored, so that a reader never sees
    // "loaded" without a session behind it.
    bool stored = false;
    if (auto model = try_lock_band_detection_model()) {
        model_slot.session = std::move(*session);
        stored = true;
    }
    if (!stored) {
        log().warn("Band detection model not stored: its lock is busy");
        set_model_load_state(ModelLoadState::Failed);
        return std::unexpected(Error{ErrorKind::Other, "the model's lock is busy"});
    }
    set_model_load_state(ModelLoadState::Loaded);
    return {};
}

FittedSize fitted_size(std::uint32_t width, std::uint32_t height) {
    const float side = static_cast<float>(kModelSide);
    // fmin ignores a NaN operand; 1024 / 0 is +inf, which the other side's scale undercuts.
    const float scale =
        std::fmin(side / static_cast<float>(width), side / static_cast<float>(height));
    // Rounded half away from zero, then saturated into 32 bits (NaN, from inf x 0, gives 0).
    const auto saturate = [](float value) -> std::uint32_t {
        const float rounded = std::round(value);
        if (!(rounded > 0.0F)) return 0;
        if (rounded >= 4294967296.0F) return std::numeric_limits<std::uint32_t>::max();
        return static_cast<std::uint32_t>(rounded);
    };
    return {saturate(scale * static_cast<float>(width)),
            saturate(scale * static_cast<float>(height))};
}

namespace {

// Whether the output holds a band channel over the model's whole square.
bool has_band_channel(ModelOutputView output) {
    const std::span<const std::int64_t> shape = output.shape;
    return shape.size() == 4 && shape[0] >= 1 && shape[1] >= 2 && shape[2] == kModelSide &&
           shape[3] == kModelSide && output.values.size() >= 2 * kModelPixels;
}

// The band mask of an output with a band channel into `mask` (width x height zeros).
void write_band_mask(ModelOutputView output, FittedSize fitted, std::uint32_t width,
                     std::uint32_t height, std::span<std::uint8_t> mask) {
    // Channel 1 of batch 0, clamped to 0 .. 1 (NaN as 0) and scaled to bytes by truncation.
    const float* band = output.values.data() + kModelPixels;
    platform::PageBuffer<std::uint8_t> scores(std::size_t{fitted.width} * fitted.height);
    const std::uint32_t rows = std::min(fitted.height, kModelSide);
    const std::uint32_t columns = std::min(fitted.width, kModelSide);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const float* row = band + std::size_t{y} * kModelSide;
        std::uint8_t* out = scores.data() + std::size_t{y} * fitted.width;
        for (std::uint32_t x = 0; x < columns; ++x) {
            const float v = row[x];
            const float clamped = v > 1.0F ? 1.0F : (v > 0.0F ? v : 0.0F);  // NaN fails both
            out[x] = static_cast<std::uint8_t>(clamped * 255.0F);
        }
    }
    resize_lanczos3_above({fitted.width, fitted.height, scores.span()}, width, height, 128, mask);
}

}  // namespace

std::optional<GrayImage> band_mask_from_output(const ModelOutput& output, FittedSize fitted,
                                               std::uint32_t width, std::uint32_t height) {
    const ModelOutputView view{output.shape, output.values};
    if (!has_band_channel(view)) return std::nullopt;
    if (fitted.width == 0 || fitted.height == 0 || width == 0 || height == 0) return std::nullopt;
    GrayImage mask{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 0)};
    write_band_mask(view, fitted, width, height, mask.pixels);
    return mask;
}

std::optional<BandMask> find_band_mask_ai(GrayView gray, BandDetectionSession& session) {
    const FittedSize fitted = fitted_size(gray.width, gray.height);
    if (fitted.width == 0 || fitted.height == 0) return std::nullopt;

    platform::PageBuffer<std::uint8_t> resized(std::size_t{fitted.width} * fitted.height);
    resize_lanczos3(gray, fitted.width, fitted.height, resized.span());
    platform::PageBuffer<float> input(kModelPixels);  // zeros: the image sits at the top-left
    const std::uint32_t rows = std::min(fitted.height, kModelSide);
    const std::uint32_t columns = std::min(fitted.width, kModelSide);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = resized.data() + std::size_t{y} * fitted.width;
        float* out = input.data() + std::size_t{y} * kModelSide;
        for (std::uint32_t x = 0; x < columns; ++x) out[x] = static_cast<float>(row[x]) / 255.0F;
    }

    std::optional<BandMask> mask;
    std::vector<std::int64_t> unusable_shape;
    const auto ran = session.run(input.span(), [&](ModelOutputView output) {
        if (!has_band_channel(output)) {
            unusable_shape.assign(output.shape.begin(), output.shape.end());
            return;
        }
        mask.emplace(
            BandMask{gray.width, gray.height,
                     platform::PageBuffer<std::uint8_t>(std::size_t{gray.width} * gray.height)});
        write_band_mask(output, fitted, gray.width, gray.height, mask->pixels.span());
    });
    auto& processor_log = platform::logging::logger(kProcessorTarget);
    if (!ran) {
        processor_log.warn("Band detection model run failed: {}", ran.error().message);
        return std::nullopt;
    }
    if (!mask) {
        processor_log.warn("Band detection model output unusable: shape {}",
                           fmt::join(unusable_shape, " x "));
    }
    return mask;
}

}  // namespace dnq_common::image_processing
