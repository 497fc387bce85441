/*
 * Wraps the ONNX Runtime C API. It keeps one process-wide environment and one CPU memory
 * description, tensors that either own or borrow their buffers, sessions behind a mutex with a
 * poison flag, and run outputs read back as float views. create_session builds or takes session
 * options, checks the model file, creates the session and records its input and output names.
 * run_session runs it with named input tensors and requests every recorded output. Each OrtStatus
 * is either turned into an AppError, which releases it, or released directly. Callers lock a
 * LockedSession before running, and a guard destroyed while an exception unwinds marks the lock
 * poisoned for later holders.
 */
#include "core/models/onnx_session.h"

#include <exception>
#include <system_error>

#include "common/logging.h"

namespace tallowmere {

namespace {

// The C API version that ort_api requests from OrtGetApiBase.
constexpr std::uint32_t kApiVersion = 27;
constexpr char kLogTarget[] = "onnxruntime";

// Installed as the environment's logger. Level starts at trace, so any severity the switch does
// not list is logged at trace.
void forward_runtime_log(void* /*param*/, OrtLoggingLevel severity, const char* category,
                         const char* /*logid*/, const char* /*code_location*/,
                         const char* message) {
  // The runtime's info is our debug: its chatter stays below the default filter.
  spdlog::level::level_enum level = spdlog::level::trace;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      level = spdlog::level::trace;
      break;
    case ORT_LOGGING_LEVEL_INFO:
      level = spdlog::level::debug;
      break;
    case ORT_LOGGING_LEVEL_WARNING:
      level = spdlog::level::warn;
      break;
    case ORT_LOGGING_LEVEL_ERROR:
      level = spdlog::level::err;
      break;
    case ORT_LOGGING_LEVEL_FATAL:
      level = spdlog::level::critical;
      break;
  }
  auto logger = logger_for(kLogTarget);
  // should_log is checked first, so filtered messages are never formatted.
  if (logger->should_log(level)) logger->log(level, "[{}] {}", category, message);
}

struct Environment {
  OrtEnv* env = nullptr;
  std::optional<AppError> error;
};

// Created once, under the language's one-time initialisation, and never released:
// sessions may outlive any other static.
const Environment& environment() {
  // Allocated once and never deleted, and the initialisation of a function-local static runs only
  // once. On failure the instance keeps the error and a null env, so every later
  // make_session_options or create_session returns that same error.
  static const Environment* const instance = [] {
    auto* created = new Environment();
    const OrtApi& api = ort_api();
    OrtStatus* status = api.CreateEnvWithCustomLogger(
        forward_runtime_log, nullptr, ORT_LOGGING_LEVEL_VERBOSE, "tallowmere", &created->env);
    if (status != nullptr) {
      created->error = runtime_status_error_to_app_error(status);
      created->env = nullptr;
      return created;
    }
    // Failing to disable telemetry is not an error; the status is just released.
    if (OrtStatus* telemetry = api.DisableTelemetryEvents(created->env)) {
      api.ReleaseStatus(telemetry);
    }
    return created;
  }();
  return *instance;
}

const OrtMemoryInfo* cpu_memory() {
  // Null when creation fails. Tensor::over then reports that memory information is unavailable,
  // for non-empty tensors only.
  static OrtMemoryInfo* const info = [] {
    OrtMemoryInfo* created = nullptr;
    if (OrtStatus* status =
            ort_api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &created)) {
      ort_api().ReleaseStatus(status);
      return static_cast<OrtMemoryInfo*>(nullptr);
    }
    return created;
  }();
  return info;
}

// Formats {1, 0, 151936} as "[1, 0, 151936]", the form used in error messages.
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Only float and std::int64_t are specialised, so a tensor of any other element type does not
// build.
template <typename T>
constexpr ONNXTensorElementDataType element_type();
template <>
constexpr ONNXTensorElementDataType element_type<float>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}
template <>
constexpr ONNXTensorElementDataType element_type<std::int64_t>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

struct SessionDeleter {
  void operator()(OrtSession* session) const { ort_api().ReleaseSession(session); }
};

struct TypeInfoDeleter {
  void operator()(OrtTensorTypeAndShapeInfo* info) const {
    ort_api().ReleaseTensorTypeAndShapeInfo(info);
  }
};

// Each name is copied into a std::string and the runtime's copy is freed with the same default
// allocator; a failure to free is ignored. On any error the names gathered so far are dropped.
Result<std::vector<std::string>> session_names(OrtSession* session, bool inputs) {
  const OrtApi& api = ort_api();
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* status = api.GetAllocatorWithDefaultOptions(&allocator)) {
    return runtime_status_error_to_app_error(status);
  }
  std::size_t count = 0;
  OrtStatus* status = inputs ? api.SessionGetInputCount(session, &count)
                             : api.SessionGetOutputCount(session, &count);
  if (status) return runtime_status_error_to_app_error(status);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    status = inputs ? api.SessionGetInputName(session, i, allocator, &name)
                    : api.SessionGetOutputName(session, i, allocator, &name);
    if (status) return runtime_status_error_to_app_error(status);
    names.emplace_back(name);
    if (OrtStatus* freed = api.AllocatorFree(allocator, name)) api.ReleaseStatus(freed);
  }
  return names;
}

}  // namespace

const OrtApi& ort_api() {
  // Fetched on first use and shared by all callers afterwards.
  static const OrtApi* const api = OrtGetApiBase()->GetApi(kApiVersion);
  return *api;
}

// Takes over the status: its message is copied before it is released, so callers must not touch it
// afterwards.
AppError runtime_status_error_to_app_error(OrtStatus* status) {
  AppError error(ort_api().GetErrorMessage(status));
  ort_api().ReleaseStatus(status);
  return error;
}

// The options are released before the status is converted.
AppError runtime_error_to_app_error(OrtStatus* status, SessionOptionsPtr options) {
  options.reset();
  return runtime_status_error_to_app_error(status);
}

// ---- Tensor ----

Tensor::Tensor(Tensor&& other) noexcept
    : shape_(std::move(other.shape_)),
      f32_(std::move(other.f32_)),
      i64_(std::move(other.i64_)),
      value_(std::exchange(other.value_, nullptr)) {}

// Any value this tensor held is released before it takes other's. other is left with no value, so
// its destructor releases nothing.
Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    if (value_) ort_api().ReleaseValue(value_);
    shape_ = std::move(other.shape_);
    f32_ = std::move(other.f32_);
    i64_ = std::move(other.i64_);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

Tensor::~Tensor() {
  if (value_) ort_api().ReleaseValue(value_);
}

template <typename T>
Result<Tensor> Tensor::create(std::vector<std::int64_t> shape, std::vector<T> data) {
  T* bytes = data.data();
  const std::size_t size = data.size();
  Tensor tensor;
  if constexpr (std::is_same_v<T, float>) {
    tensor.f32_ = std::move(data);
  } else {
    tensor.i64_ = std::move(data);
  }
  // Moving a vector keeps its buffer, so `bytes` still points into it.
  return over(std::move(shape), bytes, size, std::move(tensor));
}

// Every dimension must be non-negative and the element count must match exactly. For example, [2,
// 3] needs 6 elements. A zero dimension makes the product 0 and skips the overflow test for that
// dimension.
template <typename T>
Result<Tensor> Tensor::over(std::vector<std::int64_t> shape, T* data, std::size_t size,
                            Tensor tensor) {
  std::int64_t product = 1;
  for (std::int64_t dim : shape) {
    // Dividing INT64_MAX by dim detects overflow before the multiplication happens.
    if (dim < 0 || (dim != 0 && product > INT64_MAX / dim)) {
      return AppError("Invalid tensor shape " + shape_text(shape));
    }
    product *= dim;
  }
  // The product is non-negative here, so the cast is exact.
  if (static_cast<std::uint64_t>(product) != size) {
    return AppError("Cannot create a tensor from raw data; shape " + shape_text(shape) + " (" +
                    std::to_string(product) +
                    " elements) is different from the length of the data provided (" +
                    std::to_string(size) + " elements)");
  }
  tensor.shape_ = std::move(shape);
  const OrtApi& api = ort_api();
  OrtStatus* status = nullptr;
  if (size == 0) {
    // The runtime wants a real buffer even for zero elements: let it allocate one.
    OrtAllocator* allocator = nullptr;
    status = api.GetAllocatorWithDefaultOptions(&allocator);
    if (!status) {
      status = api.CreateTensorAsOrtValue(allocator, tensor.shape_.data(), tensor.shape_.size(),
                                          element_type<T>(), &tensor.value_);
    }
  } else {
    const OrtMemoryInfo* memory = cpu_memory();
    if (memory == nullptr) return AppError("ONNX Runtime CPU memory information is unavailable");
    // The tensor wraps the buffer without copying it. For create that buffer is the tensor's own
    // vector; for make_tensor_view it is the caller's span.
    status =
        api.CreateTensorWithDataAsOrtValue(memory, data, size * sizeof(T), tensor.shape_.data(),
                                           tensor.shape_.size(), element_type<T>(), &tensor.value_);
  }
  if (status) return runtime_status_error_to_app_error(status);
  return tensor;
}

// A borrowing view: the span's memory must stay alive and in place for as long as the Tensor
// exists.
Result<Tensor> make_tensor_view(std::vector<std::int64_t> shape, std::span<float> data) {
  return Tensor::over(std::move(shape), data.data(), data.size(), Tensor());
}

Result<Tensor> make_tensor(std::vector<std::int64_t> shape, std::vector<float> data) {
  return Tensor::create(std::move(shape), std::move(data));
}

Result<Tensor> make_tensor(std::vector<std::int64_t> shape, std::vector<std::int64_t> data) {
  return Tensor::create(std::move(shape), std::move(data));
}

// ---- RunOutputs ----

RunOutputs& RunOutputs::operator=(RunOutputs&& other) noexcept {
  if (this != &other) {
    release();
    names_ = std::move(other.names_);
    values_ = std::move(other.values_);
  }
  return *this;
}

RunOutputs::~RunOutputs() { release(); }

// names_ is kept while values are released and cleared, so find returns null afterwards.
void RunOutputs::release() {
  for (OrtValue* value : values_) {
    if (value) ort_api().ReleaseValue(value);
  }
  values_.clear();
}

const OrtValue* RunOutputs::find(std::string_view name) const {
  // The loop is bounded by both lists, so a length mismatch returns null rather than reading past
  // either one.
  for (std::size_t i = 0; i < names_.size() && i < values_.size(); ++i) {
    if (names_[i] == name) return values_[i];
  }
  return nullptr;
}

// The view borrows the output's buffer and is valid only while outputs is alive.
Result<F32View> read_f32_output(const RunOutputs& outputs, std::string_view name) {
  const OrtValue* value = outputs.find(name);
  if (value == nullptr)
    return AppError("Model produced no output named `" + std::string(name) + "`");
  const OrtApi& api = ort_api();
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (OrtStatus* status = api.GetTensorTypeAndShape(value, &raw_info)) {
    return runtime_status_error_to_app_error(status);
  }
  std::unique_ptr<OrtTensorTypeAndShapeInfo, TypeInfoDeleter> info(raw_info);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (OrtStatus* status = api.GetTensorElementType(info.get(), &type)) {
    return runtime_status_error_to_app_error(status);
  }
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return AppError("Output `" + std::string(name) + "` is not a 32-bit float tensor");
  }
  std::size_t rank = 0;
  if (OrtStatus* status = api.GetDimensionsCount(info.get(), &rank)) {
    return runtime_status_error_to_app_error(status);
  }
  F32View view;
  view.shape.resize(rank);
  if (OrtStatus* status = api.GetDimensions(info.get(), view.shape.data(), rank)) {
    return runtime_status_error_to_app_error(status);
  }
  std::size_t count = 0;
  if (OrtStatus* status = api.GetTensorShapeElementCount(info.get(), &count)) {
    return runtime_status_error_to_app_error(status);
  }
  void* data = nullptr;
  // A zero-element output, such as shape [1, 0, 151936], requests no data pointer and yields an
  // empty span.
  if (count != 0) {
    if (OrtStatus* status = api.GetTensorMutableData(const_cast<OrtValue*>(value), &data)) {
      return runtime_status_error_to_app_error(status);
    }
  }
  view.data = std::span<const float>(static_cast<const float*>(data), count);
  return view;
}

// ---- Sessions ----

ModelSession::~ModelSession() {
  if (session_) ort_api().ReleaseSession(session_);
}

// Records how many exceptions are in flight when the guard is made, so the destructor can tell
// whether it runs during unwinding.
SessionGuard::SessionGuard(std::unique_lock<std::mutex> lock, ModelSession& session,
                           bool& poison_flag, bool was_poisoned)
    : lock_(std::move(lock)),
      session_(session),
      poison_flag_(poison_flag),
      was_poisoned_(was_poisoned),
      exceptions_at_entry_(std::uncaught_exceptions()) {}

// More uncaught exceptions than at entry means the guard is destroyed during unwinding, so the
// flag is set for later holders. The mutex is unlocked afterwards, by lock_'s destructor.
SessionGuard::~SessionGuard() {
  if (std::uncaught_exceptions() > exceptions_at_entry_) poison_flag_ = true;
}

SessionGuard LockedSession::lock() {
  std::unique_lock guard(mutex_);
  // Read under the mutex, so the guard reports whether a previous holder left while an exception
  // was in flight.
  const bool was_poisoned = poisoned_;
  return SessionGuard(std::move(guard), *session_, poisoned_, was_poisoned);
}

Result<SessionOptionsPtr> make_session_options(std::optional<int> intra_op_threads) {
  const Environment& env = environment();
  if (env.error) return *env.error;
  const OrtApi& api = ort_api();

  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* status = api.CreateSessionOptions(&raw_options)) {
    return runtime_status_error_to_app_error(status);
  }
  SessionOptionsPtr options(raw_options);
  // The runtime picks the devices; a runtime that cannot is used as it is.
  if (OrtStatus* status = api.SessionOptionsSetEpSelectionPolicy(
          options.get(), OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY)) {
    api.ReleaseStatus(status);
  }
  // The raw level 3 on purpose: not ORT_ENABLE_ALL (99).
  if (OrtStatus* status = api.SetSessionGraphOptimizationLevel(
          options.get(), static_cast<GraphOptimizationLevel>(3))) {
    return runtime_error_to_app_error(status, std::move(options));
  }
  if (intra_op_threads) {
    if (OrtStatus* status = api.SetIntraOpNumThreads(options.get(), *intra_op_threads)) {
      return runtime_error_to_app_error(status, std::move(options));
    }
  }
  return options;
}

Result<SharedSession> create_session(const std::filesystem::path& model_path,
                                     SessionOptionsPtr options) {
  const Environment& env = environment();
  if (env.error) return *env.error;
  const OrtApi& api = ort_api();
  std::error_code ec;
  // Checked first so a missing file gives a readable message; an error from exists, stored in ec,
  // also counts as missing.
  if (!std::filesystem::exists(model_path, ec)) {
    return AppError("File at `" + model_path.string() + "` does not exist");
  }
  OrtSession* raw_session = nullptr;
  if (OrtStatus* status =
          api.CreateSession(env.env, model_path.c_str(), options.get(), &raw_session)) {
    return runtime_status_error_to_app_error(status);
  }
  // owned releases the session if reading the names fails below.
  std::unique_ptr<OrtSession, SessionDeleter> owned(raw_session);
  auto inputs = session_names(raw_session, /*inputs=*/true);
  if (!inputs) return std::move(inputs).error();
  auto outputs = session_names(raw_session, /*inputs=*/false);
  if (!outputs) return std::move(outputs).error();
  // The options are no longer needed once the session exists. ModelSession then takes the raw
  // session and both name lists.
  options.reset();
  auto session = std::make_unique<ModelSession>(owned.release(), std::move(inputs).value(),
                                                std::move(outputs).value());
  return std::make_shared<LockedSession>(std::move(session));
}

Result<SharedSession> create_session(const std::filesystem::path& model_path,
                                     std::optional<int> intra_op_threads) {
  auto options = make_session_options(intra_op_threads);
  if (!options) return std::move(options).error();
  return create_session(model_path, std::move(options).value());
}

Result<RunOutputs> run_session(ModelSession& session, RunInputs inputs) {
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  input_names.reserve(inputs.size());
  input_values.reserve(inputs.size());
  for (const auto& [name, tensor] : inputs) {
    input_names.push_back(name.c_str());
    input_values.push_back(tensor.value());
  }
  std::vector<const char*> output_names;
  // Every declared output is requested, in declaration order, so RunOutputs can pair names with
  // values by index.
  for (const std::string& name : session.output_names()) output_names.push_back(name.c_str());
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  OrtStatus* status =
      ort_api().Run(session.get(), nullptr, input_names.data(), input_values.data(),
                    input_values.size(), output_names.data(), output_names.size(), outputs.data());
  // The outputs are wrapped before the status is checked, so any values the runtime filled are
  // released even when the run fails.
  RunOutputs result(session.output_names(), std::move(outputs));
  if (status) return runtime_status_error_to_app_error(status);
  return result;
}

}  // namespace tallowmere
