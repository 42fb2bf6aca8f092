#pragma once
// The parallel forward engine on the worker pool (WorkerPool.h): each worker
// binds its own Murvik and Pellmor (ThreadSafeDLLManager.h) and answers work
// items, one per data set, or one per position with engine-side
// convolution; the engine writes the responses into the collection and
// assembles the Jacobian from the returned derivative blocks. Two roads:
// whole CBOR records per item, and the compact road, where the settings and
// the data sets' records reach each worker once and every item carries only
// the model and its indices, every answer only its numbers, placed as it
// arrives.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/parallel/ThreadSafeDLLManager.h"
#include "Corvane/parallel/WorkerChannel.h"
#include "Corvane/parallel/WorkerPool.h"
#include "Corvane/records/Dataclasses.h"

namespace Corvane {

// The engine process's one pool: made and started on first use and reused
// while active and whole, whatever count later requests ask for; a pool one of
// whose workers has ended is shut down and replaced.
PersistentWorkerPool& get_persistent_worker_pool(std::optional<double> num_workers = std::nullopt);
// The pool now held, if any (for the exit hooks and tests).
PersistentWorkerPool* persistent_pool();
// Exit hook: shuts an active pool down, saying so on standard output.
void cleanup_persistent_workers_on_exit();

// A worker's answer to one work item: the "calculation_result" record,
// successful or failed (a failed item never raises).
json compute_work_item(const json& item, int worker_id, ZELQOPROG_Function forward_func, GATEINT_Fn gate_func);

// The road Calc_Forward_G_AllModels_Persistent takes (compact by default).
bool& compact_channel();

// The work items of one batch (per data set, or per position with
// Waveform_Convolve 2), in the order they are queued.
std::vector<json> make_work_items(const ModelCollection& models, int iteration, const InversionSettings& settings,
                                  bool calculate_derivatives);

// Writes the responses of the results into slot `iteration`, logs and counts
// the failed ones (RuntimeError "k out of n calculations failed") and, with
// derivatives, assembles the Jacobian from their blocks.
std::optional<SparseMatrixCRS> place_forward_results(ModelCollection& Models, int iteration,
                                                     const InversionSettings& settings, bool calculate_derivatives,
                                                     const std::vector<json>& results);

// What a worker holds of the compact road's set-up: the settings record of
// the last context and the data sets' records of the last generation.
struct WorkerState {
    std::uint64_t context = 0;
    std::shared_ptr<InversionSettings> settings;
    std::vector<ParameterType> types;
    int n_model_parameters = 0;
    std::optional<WaveformWeights> waveforms;
    std::uint64_t generation = 0;
    std::map<std::pair<int, int>, DataSetPtr> datasets;
};

// A compact work item: the item's kind (kCompactDataSet: one data set,
// kCompactPosition: engine-side convolution, kCompactNumerical: its
// numerical derivatives), its set-up and its model.
inline constexpr std::uint8_t kCompactDataSet = 1, kCompactPosition = 2, kCompactNumerical = 3;
struct CompactItem {
    std::uint8_t kind = 0;
    bool derivatives = false;
    std::uint64_t context = 0, generation = 0;
    int model_idx = -1, dataset_idx = -1;  // dataset_idx -1 for a position's item
    int datasets = 0;                      // a position's item: its data sets
    std::shared_ptr<ModelIteration_1D> model;
};
std::vector<std::uint8_t> encode_compact_item(const CompactItem& item);
// ValueError for a body that is not a whole compact item.
CompactItem decode_compact_item(const std::uint8_t* body, std::size_t n);

// A compact answer: indices, success or the reason of the failure, and the
// numbers (one gated response and, with derivatives, one block per data set).
struct CompactResult {
    int model_idx = -1, dataset_idx = -1;
    bool success = false;
    std::string error;
    std::vector<Array> gated;
    Array raw, times;
    std::vector<std::optional<Eigen::MatrixXd>> blocks;
};
std::vector<std::uint8_t> encode_compact_result(const CompactResult& result);
// ValueError for a body that is not a whole compact answer.
CompactResult decode_compact_result(const std::uint8_t* body, std::size_t n);

// A worker's keeping of a set-up record ("work_context" or "work_dataset");
// false for any other record. ValueError for a set-up record it cannot read.
bool keep_setup_record(const json& record, WorkerState& state);
// A worker's answer to one compact work item: the compact result body,
// successful or failed (a failed or unreadable item never raises).
std::vector<std::uint8_t> compute_compact_item(const std::uint8_t* body, std::size_t n, const WorkerState& state,
                                               int worker_id, ZELQOPROG_Function forward_func, GATEINT_Fn gate_func);

// The forward engine on the worker pool, with the contract of the serial
// engines: the compact road, unless compact_channel() is off (the CBOR
// road of calculate_forward_batch and place_forward_results). Data sets
// are taken as unchanged, apart from their forward slots, from a call of
// iteration 0 to the next call of iteration 0 on the same collection: their
// records go to each worker once in between.
std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Persistent(ModelCollection& Models, int iteration,
                                                                   const InversionSettings& settings,
                                                                   bool calculate_derivatives,
                                                                   std::optional<int> num_workers = std::nullopt);

}  // namespace Corvane
