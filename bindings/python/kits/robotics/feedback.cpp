// The vision feedback, temporal feedback and trainer episode classes of
// quenlith.robotics: VisionFeedbackSynchronizer and its snapshots, the
// temporal feedback learner with its summaries and partial observations, the
// trainer bridge with its samples and metrics, and the episode builder with
// its episodes. Result objects hold copies and never change; getters return
// new objects. None of these objects is tied to a thread.
#include <Python.h>

#include <string>
#include <vector>

#include "kits/robotics/feedback.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/robotics/shared.h"

namespace qn::py::robotics_area {

namespace {

using robotics::TemporalFeedbackLearner;
using robotics::TemporalFeedbackSummary;
using robotics::TrainerEpisode;
using robotics::TrainerMetrics;
using robotics::VisionFeedbackSnapshot;
using robotics::VisionFeedbackSynchronizer;
using robotics::ZSpacePartialObservation;
using robotics::ZSpaceTrainerBridge;
using robotics::ZSpaceTrainerEpisodeBuilder;
using robotics::ZSpaceTrainerSample;

// The specs and the handlers below must agree. A handler reads its arguments by their position in
// the signature text, so for the synchronizer a[0] is channel and a[3] is depth. A null signature
// goes with the classes that class_once builds with no_constructor_slots, which Python code
// obtains just as results.
constexpr const char* kModule = "quenlith.robotics";
const ClassSpec kSnapshotSpec{"VisionFeedbackSnapshot", kModule, nullptr};
// The defaults written here are repeated as literals in sync_init, so a change to one needs the
// same change to the other.
const ClassSpec kSyncSpec{"VisionFeedbackSynchronizer", kModule, "(channel, *, coherence=1.0, tension=1.0, depth=1)"};
const ClassSpec kPartialSpec{"ZSpacePartialObservation", kModule, nullptr};
const ClassSpec kMetricsSpec{"TrainerMetrics", kModule, nullptr};
const ClassSpec kSummarySpec{"TemporalFeedbackSummary", kModule, nullptr};
const ClassSpec kLearnerSpec{"TemporalFeedbackLearner", kModule, "(horizon, *, discount=0.9)"};
const ClassSpec kSampleSpec{"ZSpaceTrainerSample", kModule, nullptr};
const ClassSpec kEpisodeSpec{"TrainerEpisode", kModule, nullptr};
const ClassSpec kBridgeSpec{"ZSpaceTrainerBridge", kModule, "(horizon, *, discount=0.9)"};
const ClassSpec kBuilderSpec{"ZSpaceTrainerEpisodeBuilder", kModule, "(horizon, *, discount=0.9, capacity=64)"};

// Used when discount is left out of a constructor call. The signature texts of the learner, bridge
// and builder spell out the same 0.9, and the builder's also the 64 below, so the numbers have to
// change together.
constexpr float kDefaultDiscount = 0.9f;
constexpr size_t kDefaultCapacity = 64;

// An immutable record inside a Python object.
template <class T>
struct Held {
  // Takes the value by value and moves it in, so a temporary result is moved and a field of
  // another record is copied once at the call.
  explicit Held(T v) : value(std::move(v)) {}
  T value;
};

// A core object that push, flush and set_patch change.
template <class T>
struct Owned {
  // The flag beside the value starts out fresh with each object. Handlers that change the value
  // take an ExclusiveBorrow on it and those that just read take a SharedBorrow, which keeps a read
  // from overlapping a change.
  explicit Owned(T v) : value(std::move(v)) {}
  T value;
  BorrowFlag borrow;
};

using PySnapshot = Held<VisionFeedbackSnapshot>;
using PyPartial = Held<ZSpacePartialObservation>;
using PyTrainerMetrics = Held<TrainerMetrics>;
using PySummary = Held<TemporalFeedbackSummary>;
using PySample = Held<ZSpaceTrainerSample>;
using PyEpisode = Held<TrainerEpisode>;
using PySynchronizer = Owned<VisionFeedbackSynchronizer>;
using PyLearner = Owned<TemporalFeedbackLearner>;
using PyBridge = Owned<ZSpaceTrainerBridge>;
using PyBuilder = Owned<ZSpaceTrainerEpisodeBuilder>;

// Declared early because getters and push handlers wrap their results in these classes, while the
// definitions at the end need the init functions that register those getters. The four classes
// with constructors are not wrapped by any handler, so they need no declaration here.
nb::handle snapshot_class();
nb::handle partial_class();
nb::handle trainer_metrics_class();
nb::handle summary_class();
nb::handle sample_class();
nb::handle episode_class();

// Reaches the record inside a Held object by reference, without a copy. Owned objects go through
// sync_self or owned_self instead, because this shortcut returns the value alone and would leave
// the borrow flag out of sight.
template <class Py>
auto& held(nb::handle self) {
  return instance_or_throw<Py>(self, "quenlith::robotics::feedback object").value;
}

// A new object of Py; the first argument is its class, created by the call.
template <class Py, class T>
nb::object wrap(nb::handle, T value) {
  // T is deduced as a plain value type, so a getter that passes a field of a held record gets a
  // copy here and the record stays unchanged. The class handle is unused in the body; passing it
  // forces the class to exist before make_instance runs.
  return make_instance<Py>(std::move(value));
}

// Builds each string from pointer and length, so text with an embedded zero character is kept
// whole. An empty vector gives an empty list.
nb::object str_list(const std::vector<std::string>& values) {
  nb::list out = new_list();
  for (const std::string& v : values) out.append(nb::str(v.data(), v.size()));
  return out;
}

// Returns a reference to the step that runtime_step_of found, not a copy, so it must not be kept
// beyond the call that received the argument. The dereference relies on wrong_class throwing and
// not returning.
const robotics::RuntimeStep& step_argument(nb::handle value) {
  const robotics::RuntimeStep* step = runtime_step_of(value);
  if (!step) wrong_class("step", value, "RuntimeStep");
  return *step;
}

// None, or a copy of a VisionFeedbackSnapshot's value.
std::optional<VisionFeedbackSnapshot> vision_argument(const Args& a, size_t i) {
  if (!a.present(i)) return std::nullopt;
  // The class has to exist before instance_of can be asked about it, even if no snapshot has been
  // made yet.
  snapshot_class();
  const PySnapshot* s = instance_of<PySnapshot>(a[i]);
  if (!s) wrong_class("vision", a[i], "VisionFeedbackSnapshot");
  // Copying the snapshot means the push that follows does not depend on the Python object staying
  // alive.
  return s->value;
}

// Turns the optional into the nullable pointer that the core push calls take. The pointer aims
// inside the caller's optional, so callers keep that optional in a named local until push has
// returned.
const VisionFeedbackSnapshot* pointer_to(const std::optional<VisionFeedbackSnapshot>& vision) {
  return vision ? &*vision : nullptr;
}

// ---------------------------------------------------------------- VisionFeedbackSynchronizer

nb::object sync_init(nb::handle self, Args& a) {
  // All four arguments are converted before the object is built in place, so a bad depth raises an
  // error before any construction begins.
  const std::string channel = to_string(a[0], "channel");
  const float coherence = arg_f32(a, 1, 1.0f);
  const float tension = arg_f32(a, 2, 1.0f);
  const uint32_t depth = a.given(3) ? to_u32(a[3], "depth") : 1;
  construct_in_place<PySynchronizer>(self, VisionFeedbackSynchronizer(channel, coherence, tension, depth));
  return nb::none();
}

PySynchronizer& sync_self(nb::handle self) {
  return instance_or_throw<PySynchronizer>(self, "quenlith::robotics::PyVisionFeedbackSynchronizer");
}

// Replaces the three patch settings together. For example, set_patch(0.5, 2.0, 3) hands all three
// to the core in one call under one exclusive borrow.
nb::object sync_set_patch(nb::handle self, Args& a) {
  PySynchronizer& s = sync_self(self);
  // Conversion comes before the borrow: to_f32 and to_u32 may run Python code or fail, and at this
  // point the synchronizer is neither locked nor altered.
  const float coherence = to_f32(a[0], "coherence");
  const float tension = to_f32(a[1], "tension");
  const uint32_t depth = to_u32(a[2], "depth");
  ExclusiveBorrow borrow(s.borrow);
  s.value.set_patch(coherence, tension, depth);
  return nb::none();
}

// Turns the Python vectors into VisionSample values and asks the core to combine them with the
// step. A shared borrow is enough because the synchronizer's settings are just read, and it lasts
// through the argument conversion as well as the core call.
nb::object sync_sync(nb::handle self, Args& a) {
  PySynchronizer& s = sync_self(self);
  SharedBorrow borrow(s.borrow);
  const robotics::RuntimeStep& step = step_argument(a[0]);
  const std::vector<std::vector<float>> vectors = to_list_of(a[1], "vectors", to_f32_list);
  std::vector<robotics::VisionSample> samples;
  samples.reserve(vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    // The check must precede the indexing below, which reads elements 0 to 3 unchecked. With [[1,
    // 2, 3, 4], [1, 2, 3]] the first vector passes and the second fails as vector #1, since the
    // message counts from zero. An empty outer list passes and gives the core no samples.
    if (vectors[i].size() != 4)
      throw_value_error("canvas vector #" + std::to_string(i) + " must contain four components");
    samples.push_back({vectors[i][0], vectors[i][1], vectors[i][2], vectors[i][3]});
  }
  // Both arguments are evaluated before wrap is entered, in no fixed order, so the class and the
  // unwrapped snapshot are both ready when the Python object is made.
  return wrap<PySnapshot>(snapshot_class(), robotics_unwrap(s.value.sync(step, samples)));
}

// The borrow covers the copy of the channel's characters into the Python string, which then no
// longer depends on the synchronizer.
nb::object sync_channel(nb::handle self, Args&) {
  PySynchronizer& s = sync_self(self);
  SharedBorrow borrow(s.borrow);
  return nb::str(s.value.channel().data(), s.value.channel().size());
}

void init_sync(nb::handle cls) {
  method<sync_set_patch>(cls, "set_patch", "($self, coherence, tension, depth)");
  method<sync_sync>(cls, "sync", "($self, step, vectors)");
  property<sync_channel>(cls, "channel");
}

// ---------------------------------------------------------------- VisionFeedbackSnapshot

nb::object snapshot_channel(nb::handle self, Args&) {
  const std::string& c = held<PySnapshot>(self).channel;
  return nb::str(c.data(), c.size());
}
// Converts the stored time point to seconds since the epoch, so Python receives a plain float and
// not a time object.
nb::object snapshot_timestamp(nb::handle self, Args&) {
  return float_object(robotics::seconds_since_epoch(held<PySnapshot>(self).timestamp));
}
nb::object snapshot_sensor(nb::handle self, Args&) { return float_list(held<PySnapshot>(self).sensor); }
nb::object snapshot_alignment(nb::handle self, Args&) { return float_object(held<PySnapshot>(self).alignment); }
// Calls metrics() on the record, unlike the getters above, which read fields. The dictionary is
// built anew on each access, so callers that need several entries do better to keep the result.
nb::object snapshot_metrics(nb::handle self, Args&) { return number_map_dict(held<PySnapshot>(self).metrics()); }

void init_snapshot(nb::handle cls) {
  property<snapshot_channel>(cls, "channel");
  property<snapshot_timestamp>(cls, "timestamp");
  property<snapshot_sensor>(cls, "sensor");
  property<snapshot_alignment>(cls, "alignment");
  property<snapshot_metrics>(cls, "metrics");
}

// ---------------------------------------------------------------- ZSpacePartialObservation, TrainerMetrics

nb::object partial_metrics(nb::handle self, Args&) { return number_map_dict(held<PyPartial>(self).metrics); }
// Copies the name-to-number map into a fresh dict, so editing that dict in Python does not change
// the observation.
nb::object partial_commands(nb::handle self, Args&) { return number_map_dict(held<PyPartial>(self).commands); }
nb::object partial_gradient(nb::handle self, Args&) { return float_list(held<PyPartial>(self).gradient); }
nb::object partial_weight(nb::handle self, Args&) { return float_object(held<PyPartial>(self).weight); }

void init_partial(nb::handle cls) {
  property<partial_metrics>(cls, "metrics");
  property<partial_commands>(cls, "commands");
  property<partial_gradient>(cls, "gradient");
  property<partial_weight>(cls, "weight");
}

nb::object metrics_speed(nb::handle self, Args&) { return float_object(held<PyTrainerMetrics>(self).speed); }
nb::object metrics_memory(nb::handle self, Args&) { return float_object(held<PyTrainerMetrics>(self).memory); }
nb::object metrics_stability(nb::handle self, Args&) { return float_object(held<PyTrainerMetrics>(self).stability); }
nb::object metrics_drs(nb::handle self, Args&) { return float_object(held<PyTrainerMetrics>(self).drs); }
// Gives a new list on each access, so changes made to it never reach the held metrics.
nb::object metrics_gradient(nb::handle self, Args&) { return float_list(held<PyTrainerMetrics>(self).gradient); }

void init_metrics(nb::handle cls) {
  property<metrics_speed>(cls, "speed");
  property<metrics_memory>(cls, "memory");
  property<metrics_stability>(cls, "stability");
  property<metrics_drs>(cls, "drs");
  property<metrics_gradient>(cls, "gradient");
}

// ---------------------------------------------------------------- TemporalFeedbackSummary

nb::object summary_energy(nb::handle self, Args&) { return float_object(held<PySummary>(self).discounted_energy); }
nb::object summary_gravity(nb::handle self, Args&) { return float_object(held<PySummary>(self).discounted_gravity); }
nb::object summary_stability(nb::handle self, Args&) {
  return float_object(held<PySummary>(self).discounted_stability);
}
// None means that the summary carries no alignment at all, which differs from an alignment of 0.0.
// Testing the optional and not the number keeps the two apart.
nb::object summary_alignment(nb::handle self, Args&) {
  const std::optional<float>& a = held<PySummary>(self).discounted_alignment;
  return a ? float_object(*a) : nb::none();
}
nb::object summary_commands(nb::handle self, Args&) { return number_map_dict(held<PySummary>(self).commands); }
// Copies the nested observation into its own Python object, so it remains usable after the summary
// is released. Two reads give two separate objects, and an identity comparison between them is
// false.
nb::object summary_partial(nb::handle self, Args&) {
  return wrap<PyPartial>(partial_class(), held<PySummary>(self).partial);
}
nb::object summary_sensor_norm(nb::handle self, Args&) {
  return float_object(held<PySummary>(self).latest_sensor_norm);
}
nb::object summary_anomaly_score(nb::handle self, Args&) { return float_object(held<PySummary>(self).anomaly_score); }

void init_summary(nb::handle cls) {
  property<summary_energy>(cls, "discounted_energy");
  property<summary_gravity>(cls, "discounted_gravity");
  property<summary_stability>(cls, "discounted_stability");
  property<summary_alignment>(cls, "discounted_alignment");
  property<summary_commands>(cls, "commands");
  property<summary_partial>(cls, "partial");
  property<summary_sensor_norm>(cls, "latest_sensor_norm");
  property<summary_anomaly_score>(cls, "anomaly_score");
}

// ---------------------------------------------------------------- ZSpaceTrainerSample, TrainerEpisode

nb::object sample_metrics(nb::handle self, Args&) {
  return wrap<PyTrainerMetrics>(trainer_metrics_class(), held<PySample>(self).metrics);
}
nb::object sample_partial(nb::handle self, Args&) { return wrap<PyPartial>(partial_class(), held<PySample>(self).partial); }

void init_sample(nb::handle cls) {
  property<sample_metrics>(cls, "metrics");
  property<sample_partial>(cls, "partial");
}

// Makes a new list and a new Python sample for each entry, so the cost of a read grows with the
// episode. Code that loops by index should fetch the list once; appending to it does not change
// the episode or its length property.
nb::object episode_samples(nb::handle self, Args&) {
  nb::list out = new_list();
  for (const ZSpaceTrainerSample& s : held<PyEpisode>(self).samples) out.append(wrap<PySample>(sample_class(), s));
  return out;
}
nb::object episode_memory(nb::handle self, Args&) { return float_object(held<PyEpisode>(self).average_memory); }
nb::object episode_stability(nb::handle self, Args&) {
  return float_object(held<PyEpisode>(self).average_stability);
}
nb::object episode_drs(nb::handle self, Args&) { return float_object(held<PyEpisode>(self).average_drs); }
// Reads the length stored in the episode; it is not counted from the samples list here.
nb::object episode_length(nb::handle self, Args&) { return uint_object(held<PyEpisode>(self).length); }

void init_episode(nb::handle cls) {
  property<episode_samples>(cls, "samples");
  property<episode_memory>(cls, "average_memory");
  property<episode_stability>(cls, "average_stability");
  property<episode_drs>(cls, "average_drs");
  property<episode_length>(cls, "length");
}

// ---------------------------------------------------------------- learner, bridge, builder

template <class Py>
Py& owned_self(nb::handle self, const char* type_name) {
  return instance_or_throw<Py>(self, type_name);
}

// These need static storage and names of their own, because the getter templates below take their
// addresses as template arguments, which a string literal cannot supply.
constexpr const char* kLearnerType = "quenlith::robotics::PyTemporalFeedbackLearner";
constexpr const char* kBridgeType = "quenlith::robotics::PyZSpaceTrainerBridge";
constexpr const char* kBuilderType = "quenlith::robotics::PyZSpaceTrainerEpisodeBuilder";

// The core's create can refuse the settings, and robotics_unwrap stands between it and the
// in-place construction, so a learner is built just from a successful result.
nb::object learner_init(nb::handle self, Args& a) {
  const size_t horizon = to_usize(a[0], "horizon");
  const float discount = arg_f32(a, 1, kDefaultDiscount);
  construct_in_place<PyLearner>(self, robotics_unwrap(TemporalFeedbackLearner::create(horizon, discount)));
  return nb::none();
}

nb::object learner_push(nb::handle self, Args& a) {
  PyLearner& l = owned_self<PyLearner>(self, kLearnerType);
  // Taken before the arguments are converted and held until the summary has been wrapped. Python
  // code that runs during this time therefore finds the learner already borrowed exclusively.
  ExclusiveBorrow borrow(l.borrow);
  const robotics::RuntimeStep& step = step_argument(a[0]);
  const std::optional<VisionFeedbackSnapshot> vision = vision_argument(a, 1);
  // This push returns a summary directly, with no robotics_unwrap, unlike the builder's push
  // further down. The vision pointer is null when no snapshot was passed.
  return wrap<PySummary>(summary_class(), l.value.push(step, pointer_to(vision)));
}

// Getters of the learner settings, for the learner, bridge and builder alike.
template <class Py, const char* const* Type, auto Learner>
nb::object read_horizon(nb::handle self, Args&) {
  Py& o = owned_self<Py>(self, *Type);
  SharedBorrow borrow(o.borrow);
  return uint_object(Learner(o.value).horizon());
}
template <class Py, const char* const* Type, auto Learner>
nb::object read_discount(nb::handle self, Args&) {
  Py& o = owned_self<Py>(self, *Type);
  SharedBorrow borrow(o.borrow);
  // The accessor returns a reference, so the number is read straight from the live object while
  // the shared borrow is still held.
  return float_object(Learner(o.value).discount());
}

// The identity accessor lets the learner itself use the same getter templates as the bridge and
// the builder.
const TemporalFeedbackLearner& learner_of(const TemporalFeedbackLearner& l) { return l; }
const TemporalFeedbackLearner& learner_of_bridge(const ZSpaceTrainerBridge& b) { return b.learner(); }
// The builder holds a bridge, which in turn holds the learner, so the settings are reached in two
// steps. No copy is made on the way, and the result must not outlive the builder.
const TemporalFeedbackLearner& learner_of_builder(const ZSpaceTrainerEpisodeBuilder& b) {
  return b.bridge().learner();
}

template <class Py, const char* const* Type, auto Learner>
void settings_getters(nb::handle cls) {
  property<read_horizon<Py, Type, Learner>>(cls, "horizon");
  property<read_discount<Py, Type, Learner>>(cls, "discount");
}

void init_learner(nb::handle cls) {
  method<learner_push>(cls, "push", "($self, step, vision=None)");
  // Type is passed as the address of the name constant and dereferenced inside the getter, hence
  // the ampersand.
  settings_getters<PyLearner, &kLearnerType, learner_of>(cls);
}

nb::object bridge_init(nb::handle self, Args& a) {
  const size_t horizon = to_usize(a[0], "horizon");
  const float discount = arg_f32(a, 1, kDefaultDiscount);
  construct_in_place<PyBridge>(self, robotics_unwrap(ZSpaceTrainerBridge::create(horizon, discount)));
  return nb::none();
}

// Follows the same steps as learner_push but yields a trainer sample, from which the metrics and
// the partial observation can be read separately.
nb::object bridge_push(nb::handle self, Args& a) {
  PyBridge& b = owned_self<PyBridge>(self, kBridgeType);
  ExclusiveBorrow borrow(b.borrow);
  const robotics::RuntimeStep& step = step_argument(a[0]);
  const std::optional<VisionFeedbackSnapshot> vision = vision_argument(a, 1);
  return wrap<PySample>(sample_class(), b.value.push(step, pointer_to(vision)));
}

void init_bridge(nb::handle cls) {
  method<bridge_push>(cls, "push", "($self, step, vision=None)");
  settings_getters<PyBridge, &kBridgeType, learner_of_bridge>(cls);
}

nb::object builder_init(nb::handle self, Args& a) {
  const size_t horizon = to_usize(a[0], "horizon");
  const float discount = arg_f32(a, 1, kDefaultDiscount);
  // Capacity is the third argument, index 2, after horizon and discount. For instance, a call with
  // horizon 8 alone passes 8, 0.9 and 64 to create.
  const size_t capacity = arg_usize(a, 2, kDefaultCapacity);
  construct_in_place<PyBuilder>(self,
                                robotics_unwrap(ZSpaceTrainerEpisodeBuilder::create(horizon, discount, capacity)));
  return nb::none();
}

// Maps an empty optional to None, so push and flush report "no episode" in the same way. The
// episode is moved out just on the branch where it exists.
nb::object optional_episode(std::optional<TrainerEpisode> episode) {
  return episode ? wrap<PyEpisode>(episode_class(), std::move(*episode)) : nb::none();
}

// Feeds one step to the builder and returns an episode if the core hands one back, otherwise None.
// Callers must test the result on each call and not drop it, since it is the returned object that
// carries the episode.
nb::object builder_push(nb::handle self, Args& a) {
  PyBuilder& b = owned_self<PyBuilder>(self, kBuilderType);
  ExclusiveBorrow borrow(b.borrow);
  const robotics::RuntimeStep& step = step_argument(a[0]);
  const std::optional<VisionFeedbackSnapshot> vision = vision_argument(a, 1);
  // The flag has no default in the signature and is keyword-only, so it is read without a given()
  // check. It is converted before the core push, so a failure here leaves the builder's episode as
  // it was.
  const bool end_episode = to_bool(a[2], "end_episode");
  return optional_episode(robotics_unwrap(b.value.push(step, pointer_to(vision), end_episode)));
}

// Takes no step. It needs the exclusive borrow because flush changes the builder, and it returns
// None when the core gives no episode back.
nb::object builder_flush(nb::handle self, Args&) {
  PyBuilder& b = owned_self<PyBuilder>(self, kBuilderType);
  ExclusiveBorrow borrow(b.borrow);
  return optional_episode(b.value.flush());
}

nb::object builder_capacity(nb::handle self, Args&) {
  PyBuilder& b = owned_self<PyBuilder>(self, kBuilderType);
  SharedBorrow borrow(b.borrow);
  return uint_object(b.value.capacity());
}

// The end_episode flag stands after the star but still occupies index 2 in the argument array, so
// a parameter inserted before it would shift the index used in builder_push.
void init_builder(nb::handle cls) {
  method<builder_push>(cls, "push", "($self, step, vision=None, *, end_episode)");
  method<builder_flush>(cls, "flush", "($self)");
  settings_getters<PyBuilder, &kBuilderType, learner_of_builder>(cls);
  property<builder_capacity>(cls, "capacity");
}

// ---------------------------------------------------------------- classes

nb::handle snapshot_class() { return class_once<PySnapshot>(kSnapshotSpec, init_snapshot, no_constructor_slots()); }
nb::handle partial_class() { return class_once<PyPartial>(kPartialSpec, init_partial, no_constructor_slots()); }
nb::handle trainer_metrics_class() {
  return class_once<PyTrainerMetrics>(kMetricsSpec, init_metrics, no_constructor_slots());
}
nb::handle summary_class() { return class_once<PySummary>(kSummarySpec, init_summary, no_constructor_slots()); }
nb::handle sample_class() { return class_once<PySample>(kSampleSpec, init_sample, no_constructor_slots()); }
nb::handle episode_class() { return class_once<PyEpisode>(kEpisodeSpec, init_episode, no_constructor_slots()); }
// The signature text comes from the same spec as the class name, so the constructor's documented
// parameters cannot drift from the spec.
nb::handle synchronizer_class() {
  return class_once<PySynchronizer>(kSyncSpec, init_sync, init_slot<sync_init>(kSyncSpec.text_signature));
}
nb::handle learner_class() {
  return class_once<PyLearner>(kLearnerSpec, init_learner, init_slot<learner_init>(kLearnerSpec.text_signature));
}
nb::handle bridge_class() {
  return class_once<PyBridge>(kBridgeSpec, init_bridge, init_slot<bridge_init>(kBridgeSpec.text_signature));
}
nb::handle builder_class() {
  return class_once<PyBuilder>(kBuilderSpec, init_builder, init_slot<builder_init>(kBuilderSpec.text_signature));
}

}  // namespace

// Adds the name and class pairs to the caller's list. The class functions return bare handles, so
// nb::borrow takes a reference of its own for each entry. The names repeat those in the specs and
// have to stay equal to them.
void feedback_entries(Entries& out) {
  out.emplace_back("VisionFeedbackSnapshot", nb::borrow(snapshot_class()));
  out.emplace_back("VisionFeedbackSynchronizer", nb::borrow(synchronizer_class()));
  out.emplace_back("ZSpacePartialObservation", nb::borrow(partial_class()));
  out.emplace_back("TrainerMetrics", nb::borrow(trainer_metrics_class()));
  out.emplace_back("TemporalFeedbackSummary", nb::borrow(summary_class()));
  out.emplace_back("TemporalFeedbackLearner", nb::borrow(learner_class()));
  out.emplace_back("ZSpaceTrainerSample", nb::borrow(sample_class()));
  out.emplace_back("TrainerEpisode", nb::borrow(episode_class()));
  out.emplace_back("ZSpaceTrainerBridge", nb::borrow(bridge_class()));
  out.emplace_back("ZSpaceTrainerEpisodeBuilder", nb::borrow(builder_class()));
}

}  // namespace qn::py::robotics_area
