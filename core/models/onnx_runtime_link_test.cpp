/*
 * Checks that C API version 27 of ONNX Runtime can be obtained and can create and release an
 * environment.
 */
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

namespace {

TEST(OnnxRuntime, CreatesAnEnvironment) {
  const OrtApi* api = OrtGetApiBase()->GetApi(27);
  ASSERT_NE(api, nullptr);
  OrtEnv* env = nullptr;
  OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "link_test", &env);
  ASSERT_EQ(status, nullptr) << api->GetErrorMessage(status);
  api->ReleaseEnv(env);
}

}  // namespace
