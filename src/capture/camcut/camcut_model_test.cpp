#include "capture/camcut/camcut_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

namespace mirun::capture {
namespace {

constexpr size_t kInputValues = 3 * 192 * 192;
constexpr size_t kOutputValues = 2 * 192 * 192;

// The embedded ONNX model computes what the converter's NumPy run of the original network
// computes on the reference photo, through the cut-out's own input and output names.
TEST(CamcutModel, EmbeddedModelMatchesTheNumpyReferenceOnThePhoto) {
    std::ifstream f(MIRUN_CAMCUT_REFERENCE, std::ios::binary);
    ASSERT_TRUE(f) << MIRUN_CAMCUT_REFERENCE;
    std::vector<float> ref(kInputValues + kOutputValues);
    f.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * sizeof(float)));
    ASSERT_EQ(f.gcount(), static_cast<std::streamsize>(ref.size() * sizeof(float)));

    auto bytes = camcut_model_bytes();
    ASSERT_GT(bytes.size(), 100000u);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int shape[4] = {1, 3, kCamcutSide, kCamcutSide};
    cv::Mat input(4, shape, CV_32F, ref.data());
    net.setInput(input, std::string(kCamcutInput));
    cv::Mat out = net.forward(std::string(kCamcutOutput));
    ASSERT_EQ(out.total(), kOutputValues);
    ASSERT_EQ(out.size[1], 2);

    const float* got = out.ptr<float>();
    const float* want = ref.data() + kInputValues;
    double max_diff = 0;
    size_t person = 0;
    for (size_t i = 0; i < kOutputValues; ++i) max_diff = std::max<double>(max_diff, std::abs(got[i] - want[i]));
    for (size_t i = kOutputValues / 2; i < kOutputValues; ++i) person += want[i] > 0.5f;
    EXPECT_LT(max_diff, 1e-3);
    // The photo is a portrait: a real share of the reference's cells are the person, so the match
    // is not one of two flat planes.
    EXPECT_GT(person, kOutputValues / 2 / 5);
    EXPECT_LT(person, kOutputValues / 2 * 9 / 10);
}

}  // namespace
}  // namespace mirun::capture
