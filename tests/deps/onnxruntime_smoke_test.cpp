// The inference runtime assembled by scripts/install-deps.sh loads, builds a session from a
// committed model and runs it.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <vector>

#include "support/files.hpp"

namespace {

using dnq_test::read_file;

// The model bytes are read from the fixtures folder and handed to the session from memory. An
// empty result means the fixture could not be read, so the test stops before any session is built.
TEST(OnnxRuntimeSmoke, RunsTheComplementModelOnce) {
    const auto model = read_file(DNQ_FIXTURES_DIR "/models/complement_1024.onnx");
    ASSERT_FALSE(model.empty());

    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "smoke");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::Session session(env, model.data(), model.size(), options);

    constexpr std::int64_t side = 1024;
    std::vector<float> input(side * side, 0.0F);
    // Only the first and last pixels are marked, 0.25 and 1.0, while the rest stay 0. This lets
    // the checks below test both ends of each output plane.
    input[0] = 0.25F;
    input[side * side - 1] = 1.0F;
    const std::array<std::int64_t, 4> shape{1, 1, side, side};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                        shape.data(), shape.size());

    const char* input_names[] = {"input"};
    const char* output_names[] = {"output"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
    ASSERT_EQ(outputs.size(), 1U);
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    EXPECT_EQ(info.GetShape(), (std::vector<std::int64_t>{1, 2, side, side}));
    const float* out = outputs[0].GetTensorData<float>();
    // The output holds two side x side planes back to back, so pixel i of channel c is at c *
    // plane + i. For example, out[plane - 1] is channel 0's last pixel, 1 - 1.0 = 0, and out[2 *
    // plane - 1] is channel 1's last pixel, 1.0.
    const std::size_t plane = side * side;
    EXPECT_FLOAT_EQ(out[0], 0.75F);      // channel 0: 1 - input
    EXPECT_FLOAT_EQ(out[plane], 0.25F);  // channel 1: input
    EXPECT_FLOAT_EQ(out[plane - 1], 0.0F);
    EXPECT_FLOAT_EQ(out[2 * plane - 1], 1.0F);
}

}  // namespace
