/*
 * Finds an installed PocketSphinx model for a locale and runs recognition with it on a worker
 * thread. The provider maps an identifier to a model folder, and the recognizer loads the decoder
 * on first need and shares it with its tasks. A task's worker pulls buffers from the request,
 * converts them to the decoder's sample rate and passes hypotheses to the handler. Tasks share one
 * decoder, so starting a task cancels the previous one, and the decoder's inUse mutex keeps their
 * utterances apart.
 */
#include "programs/lumenhall-speech/PocketSphinxRecognizer.hpp"

#include <pocketsphinx.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "programs/lumenhall-speech/LocaleIdentifier.hpp"
#include "programs/lumenhall-speech/SampleConverter.hpp"

namespace lumenhall {

namespace fs = std::filesystem;

namespace {

bool isFile(const fs::path& p) {
    std::error_code ec;
    // The error_code overload reports a failure as false instead of throwing.
    return fs::is_regular_file(p, ec);
}

bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::vector<fs::path> sortedEntries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    // Directory order is unspecified; sorting makes "the first match" the same on each run. A
    // folder that cannot be read gives an empty list.
    std::sort(out.begin(), out.end());
    return out;
}

// Tries names derived from the folder before falling back to a scan. For "en-us" these are
// "en-us/mdef", "en-us.lm.bin" and "en-us.dict" or "cmudict-en-us.dict". The language model has no
// scan, and a folder lacking any of the three parts is rejected.
std::optional<PocketSphinxModel> modelInFolder(const fs::path& folder) {
    PocketSphinxModel model;
    model.name = folder.filename().string();
    if (isFile(folder / model.name / "mdef")) {
        model.acousticModel = folder / model.name;
    } else {
        for (const auto& entry : sortedEntries(folder))
            if (isDirectory(entry) && isFile(entry / "mdef")) {
                model.acousticModel = entry;
                break;
            }
    }
    for (const char* suffix : {".lm.bin", ".lm", ".lm.DMP"})
        if (isFile(folder / (model.name + suffix))) {
            model.languageModel = folder / (model.name + suffix);
            break;
        }
    for (const auto& candidate : {model.name + ".dict", "cmudict-" + model.name + ".dict"})
        if (isFile(folder / candidate)) {
            model.dictionary = folder / candidate;
            break;
        }
    if (model.dictionary.empty()) {
        for (const auto& entry : sortedEntries(folder))
            if (entry.extension() == ".dict" && isFile(entry)) {
                model.dictionary = entry;
                break;
            }
    }
    if (model.acousticModel.empty() || model.languageModel.empty() || model.dictionary.empty()) return std::nullopt;
    return model;
}

std::mutex fatalMutex;
std::function<void()> fatalLoadHandler;
std::atomic<int> loadsInProgress{0};

// Runs at process exit and does nothing unless a model load is under way, which is the case when
// exit() is called from within the load. The handler is copied out so that it runs without
// fatalMutex held.
void runFatalLoadHandler() {
    if (loadsInProgress.load() == 0) return;
    std::function<void()> handler;
    {
        std::lock_guard lock(fatalMutex);
        handler = fatalLoadHandler;
    }
    if (handler) handler();
}

// Marks a load for the scope it lives in, so the count drops again on each return path of
// isAvailable(). The exit hook is registered once, by the first load.
struct LoadInProgress {
    LoadInProgress() {
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(runFatalLoadHandler); });
        ++loadsInProgress;
    }
    ~LoadInProgress() { --loadsInProgress; }
};

}  // namespace

void PocketSphinxRecognizer::setFatalLoadHandler(std::function<void()> handler) {
    std::lock_guard lock(fatalMutex);
    fatalLoadHandler = std::move(handler);
}

std::filesystem::path defaultPocketSphinxModelRoot() { return "/usr/share/pocketsphinx/model"; }

std::optional<PocketSphinxModel> findPocketSphinxModel(const fs::path& root, const std::string& localeIdentifier) {
    auto parts = parseLocaleIdentifier(localeIdentifier);
    if (!parts) return std::nullopt;
    if (!parts->region.empty()) {
        // With a region there is no fallback to another one: "en_GB" looks in "en-gb" alone, even
        // if "en-us" is installed.
        fs::path folder = root / (parts->language + "-" + parts->region);
        if (!isDirectory(folder)) return std::nullopt;
        return modelInFolder(folder);
    }
    // A bare language takes the first installed model of that language.
    for (const auto& entry : sortedEntries(root)) {
        std::string name = entry.filename().string();
        // The hyphen in the prefix keeps "en" from matching a longer language code.
        if (!isDirectory(entry) || (name != parts->language && name.rfind(parts->language + "-", 0) != 0)) continue;
        if (auto model = modelInFolder(entry)) return model;
    }
    return std::nullopt;
}

struct PocketSphinxRecognizer::Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
    double sampleRate = 16000;
    // Held by a task's worker while it uses the decoder, so a cancelled task
    // is done with it before the next one begins.
    std::mutex inUse;
    ~Decoder() {
        // The decoder is freed before the configuration it was created from.
        if (decoder) ps_free(decoder);
        if (config) cmd_ln_free_r(config);
    }
};

namespace {

class PocketSphinxTask final : public RecognitionTask {
public:
    PocketSphinxTask(std::shared_ptr<PocketSphinxRecognizer::Decoder> decoder,
                     std::shared_ptr<RecognitionRequest> request, RecognitionResultHandler handler)
        : state_(std::make_shared<State>()) {
        state_->decoder = std::move(decoder);
        state_->request = std::move(request);
        state_->handler = std::move(handler);
        // The worker owns the state too: the task may be dropped from inside
        // a result handler running on the worker.
        worker_ = std::thread([state = state_] { state->run(); });
    }

    ~PocketSphinxTask() override {
        cancel();
        // A thread cannot join itself, so when the last reference is dropped inside a handler the
        // worker is detached and finishes on its own share of the state. Otherwise the destructor
        // waits for it.
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else if (worker_.joinable()) worker_.join();
    }

    void cancel() override {
        // The flag is set before the request is closed, so a worker that leaves next() because of
        // the close already sees the cancellation.
        state_->cancelled = true;
        state_->request->close();
    }

private:
    struct State {
        std::shared_ptr<PocketSphinxRecognizer::Decoder> decoder;
        std::shared_ptr<RecognitionRequest> request;
        RecognitionResultHandler handler;
        std::atomic<bool> cancelled{false};

        void deliver(const std::optional<RecognitionResult>& result, const std::optional<std::string>& error) {
            if (!cancelled) handler(result, error);
        }

        bool process(const std::vector<std::int16_t>& samples) {
            if (samples.empty()) return true;
            return ps_process_raw(decoder->decoder, samples.data(), samples.size(), 0, 0) >= 0;
        }

        std::string hypothesis() {
            int32 score = 0;
            const char* hyp = ps_get_hyp(decoder->decoder, &score);
            return hyp ? hyp : "";
        }

        void run() {
            if (!decoder || !decoder->decoder) {
                deliver(std::nullopt, "The recogniser is not available.");
                return;
            }
            std::lock_guard inUse(decoder->inUse);
            if (ps_start_utt(decoder->decoder) < 0) {
                deliver(std::nullopt, "The recogniser could not start.");
                return;
            }
            try {
                SampleConverter converter(decoder->sampleRate);
                std::string last;
                // Ends when the request has no more buffers. Without partial results the audio is
                // still decoded, but no hypothesis is fetched until the end.
                while (auto buffer = request->next()) {
                    if (cancelled) break;
                    if (!process(converter.convert(*buffer))) throw std::runtime_error("Recognition failed.");
                    if (!request->shouldReportPartialResults()) continue;
                    std::string hyp = hypothesis();
                    // Passes on changes alone: "hello", "hello", "hello world" gives two partial
                    // results.
                    if (!hyp.empty() && hyp != last) {
                        last = hyp;
                        deliver(RecognitionResult{hyp, false}, std::nullopt);
                    }
                }
                if (cancelled) {
                    // The utterance is ended even though its result is unwanted, because the next
                    // task starts its own on the same decoder.
                    ps_end_utt(decoder->decoder);
                    return;
                }
                // Samples still held in the converter must go in before the utterance ends, or the
                // end of the speech would be lost.
                bool ok = process(converter.flush());
                if (ps_end_utt(decoder->decoder) < 0 || !ok) throw std::runtime_error("Recognition failed.");
            } catch (const std::exception& e) {
                ps_end_utt(decoder->decoder);
                deliver(std::nullopt, std::string(e.what()));
                return;
            }
            std::string hyp = hypothesis();
            // An utterance without words is reported as an error, so the handler still hears that
            // recognition is over.
            if (hyp.empty()) deliver(std::nullopt, "No speech detected.");
            else deliver(RecognitionResult{hyp, true}, std::nullopt);
        }
    };

    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer(PocketSphinxModel model) : model_(std::move(model)) {}

PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;

bool PocketSphinxRecognizer::isAvailable() {
    std::lock_guard lock(mutex_);
    if (loaded_) return decoder_ != nullptr;
    // Set before loading, so a failed load is remembered and later calls return false without
    // trying again. The mutex is held throughout, and a concurrent caller waits for the outcome.
    loaded_ = true;
    LoadInProgress loading;
    auto d = std::make_shared<Decoder>();
    std::string hmm = model_.acousticModel.string(), lm = model_.languageModel.string(),
                dict = model_.dictionary.string();
    // The decoder's own log would otherwise fill standard error.
    d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                            "-logfn", "/dev/null", nullptr);
    if (!d->config) return false;
    d->decoder = ps_init(d->config);
    if (!d->decoder) return false;
    d->sampleRate = cmd_ln_float32_r(d->config, "-samprate");
    if (d->sampleRate <= 0) return false;
    // Published after the checks above, so a non-null decoder_ is fully initialised with a
    // positive sample rate.
    decoder_ = std::move(d);
    return true;
}

std::shared_ptr<RecognitionTask> PocketSphinxRecognizer::recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                                         RecognitionResultHandler handler) {
    // The result is not needed here: with a null decoder the task reports the failure through its
    // handler.
    isAvailable();
    std::shared_ptr<RecognitionTask> previous;
    std::shared_ptr<Decoder> decoder;
    {
        std::lock_guard lock(mutex_);
        previous = current_.lock();
        decoder = decoder_;
    }
    // Done outside mutex_, since releasing the last reference runs the task's destructor, which
    // can wait for its worker.
    if (previous) previous->cancel();
    previous.reset();
    auto task = std::make_shared<PocketSphinxTask>(std::move(decoder), std::move(request), std::move(handler));
    std::lock_guard lock(mutex_);
    // Kept as a weak reference, so the caller alone decides how long the task lives.
    current_ = task;
    return task;
}

PocketSphinxRecognizerProvider::PocketSphinxRecognizerProvider(std::filesystem::path root) : root_(std::move(root)) {}

std::shared_ptr<SpeechRecognizer> PocketSphinxRecognizerProvider::recognizer(const std::string& localeIdentifier) {
    auto model = findPocketSphinxModel(root_, localeIdentifier);
    // A null pointer tells the caller that no complete model is installed for this locale.
    if (!model) return nullptr;
    return std::make_shared<PocketSphinxRecognizer>(std::move(*model));
}

std::shared_ptr<SpeechRecognizer> PocketSphinxRecognizerProvider::defaultRecognizer() {
    return recognizer(userDefaultLanguage());
}

}  // namespace lumenhall
