#include "mevaro_runner/net.h"

#include <utility>

#include "internal.h"

namespace mevaro_runner::net {

using detail::check;
using detail::tensor_over;

std::string FloatArray::shape_text() const {
  return detail::dims_text({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)});
}

namespace {

// Reads a float tensor with exactly two dimensions into an owned array.
Result<FloatArray> read_float_array(const OrtApi* ort, OrtValue* value, std::string_view name) {
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto r = check(ort, ort->GetTensorTypeAndShape(value, &raw)); !r.ok()) return std::move(r).error();
  onnx::OrtPtr<OrtTensorTypeAndShapeInfo> info(raw);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto r = check(ort, ort->GetTensorElementType(raw, &type)); !r.ok()) return std::move(r).error();
  // The C API hands out the data of any element type as a void pointer;
  // reading another type as float would give garbage or overrun the buffer.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return Error::ort("output " + std::string(name) + " has element type " +
                      std::to_string(static_cast<int>(type)) + ", expected float");
  }
  std::size_t rank = 0;
  if (auto r = check(ort, ort->GetDimensionsCount(raw, &rank)); !r.ok()) return std::move(r).error();
  std::vector<std::int64_t> dims(rank);
  if (auto r = check(ort, ort->GetDimensions(raw, dims.data(), rank)); !r.ok()) {
    return std::move(r).error();
  }
  if (rank != 2) {
    return Error::model(std::string(name) + ": shape " + detail::dims_text(dims) + " has " +
                        std::to_string(rank) + " dimensions, expected 2");
  }
  std::size_t count = 0;
  if (auto r = check(ort, ort->GetTensorShapeElementCount(raw, &count)); !r.ok()) {
    return std::move(r).error();
  }
  FloatArray out;
  out.rows = static_cast<std::size_t>(dims[0]);
  out.cols = static_cast<std::size_t>(dims[1]);
  if (dims[0] < 0 || dims[1] < 0 || out.rows * out.cols != count) {
    return Error::model(std::string(name) + ": shape " + detail::dims_text(dims) +
                        " does not match its " + std::to_string(count) + " values");
  }
  void* data = nullptr;
  if (auto r = check(ort, ort->GetTensorMutableData(value, &data)); !r.ok()) {
    return std::move(r).error();
  }
  const auto* floats = static_cast<const float*>(data);
  out.values.assign(floats, floats + count);
  return out;
}

Error size_fault(std::string_view input) {
  return Error::model("input " + std::string(input) + " does not match the batch's shape");
}

}  // namespace

Result<FloatArray> output(const Outputs& outputs, std::string_view name) noexcept {
  return detail::guarded<FloatArray>([&]() -> Result<FloatArray> {
    for (std::size_t i = 0; i < outputs.names.size() && i < outputs.values.size(); ++i) {
      if (outputs.names[i] != name) continue;
      auto a = onnx::api();
      if (!a.ok()) return std::move(a).error();
      return read_float_array(*a, outputs.values[i].get(), name);
    }
    return Error::model("the graph has no output " + std::string(name));
  });
}

Net::Net(onnx::Session session)
    : session_(std::make_unique<onnx::Session>(std::move(session))),
      lock_(std::make_unique<std::mutex>()) {}

Result<std::vector<FloatArray>> Net::run(Inputs in,
                                         const std::vector<std::string>& output_names) const noexcept {
  return detail::guarded<std::vector<FloatArray>>([&]() -> Result<std::vector<FloatArray>> {
    auto a = onnx::api();
    if (!a.ok()) return std::move(a).error();
    const OrtApi* ort = *a;

    // Buffer sizes are the caller's invariant; a mismatch would let ONNX
    // Runtime read past a buffer, so it stops here.
    const std::size_t cells = in.rows * in.width;
    if (in.input_ids.size() != cells) return size_fault("input_ids");
    if (in.attention_mask.size() != cells) return size_fault("attention_mask");
    if (in.markers && (in.markers->pos.size() != in.rows * in.markers->slots ||
                       in.markers->mask.size() != in.rows * in.markers->slots)) {
      return size_fault("marker_pos");
    }
    if (in.qtype && in.qtype->size() != in.rows) return size_fault("qtype");

    auto memory = detail::cpu_memory(ort);
    if (!memory.ok()) return std::move(memory).error();

    const auto rows = static_cast<std::int64_t>(in.rows);
    const auto width = static_cast<std::int64_t>(in.width);
    std::vector<const char*> names;
    std::vector<onnx::OrtPtr<OrtValue>> tensors;
    auto add = [&](const char* name, Result<onnx::OrtPtr<OrtValue>> t) -> Result<void> {
      if (!t.ok()) return std::move(t).error();
      names.push_back(name);
      tensors.push_back(std::move(t).value());
      return {};
    };
    const auto i64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    if (auto r = add("input_ids", tensor_over(ort, memory->get(), in.input_ids, {rows, width}, i64)); !r.ok()) {
      return std::move(r).error();
    }
    if (auto r = add("attention_mask", tensor_over(ort, memory->get(), in.attention_mask, {rows, width}, i64));
        !r.ok()) {
      return std::move(r).error();
    }
    if (in.markers) {
      const auto slots = static_cast<std::int64_t>(in.markers->slots);
      if (auto r = add("marker_pos", tensor_over(ort, memory->get(), in.markers->pos, {rows, slots}, i64));
          !r.ok()) {
        return std::move(r).error();
      }
      if (auto r = add("marker_mask", tensor_over(ort, memory->get(), in.markers->mask, {rows, slots},
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL));
          !r.ok()) {
        return std::move(r).error();
      }
    }
    if (in.qtype) {
      if (auto r = add("qtype", tensor_over(ort, memory->get(), *in.qtype, {rows}, i64)); !r.ok()) {
        return std::move(r).error();
      }
    }
    std::vector<const OrtValue*> inputs;
    for (const auto& t : tensors) inputs.push_back(t.get());

    // Everything that can allocate is prepared before the lock.
    const auto& all = session_->output_names();
    std::vector<const char*> wanted;
    for (const auto& n : all) wanted.push_back(n.c_str());
    std::vector<OrtValue*> produced(all.size(), nullptr);
    Outputs outputs;
    outputs.names = all;
    outputs.values.reserve(all.size());

    std::vector<FloatArray> result;
    result.reserve(output_names.size());
    {
      std::lock_guard<std::mutex> guard(*lock_);
      OrtStatus* status = ort->Run(session_->get(), nullptr, names.data(), inputs.data(), inputs.size(),
                                   wanted.data(), wanted.size(), produced.data());
      for (OrtValue* v : produced) outputs.values.emplace_back(v);
      if (auto r = check(ort, status); !r.ok()) return std::move(r).error();
      for (const auto& name : output_names) {
        auto array = output(outputs, name);
        if (!array.ok()) return std::move(array).error();
        result.push_back(std::move(array).value());
      }
    }
    return result;
  });
}

Result<Net> load(const engine::ModelFiles& files, engine::Device device,
                 std::optional<std::size_t> threads) noexcept {
  return detail::guarded<Net>([&]() -> Result<Net> {
    if (device == engine::Device::Metal) return Error::model("this build of mevaro has no MLX support");
    auto s = onnx::session(files.model, device, threads);
    if (!s.ok()) return std::move(s).error();
    return Net(std::move(s).value());
  });
}

}  // namespace mevaro_runner::net
