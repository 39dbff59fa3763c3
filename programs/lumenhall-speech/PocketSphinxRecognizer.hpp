#pragma once
// The system recogniser on Linux: PocketSphinx with an installed model.
// Its results are lower-case words without punctuation.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "programs/lumenhall-speech/SpeechRecognizer.hpp"
#include "programs/lumenhall-speech/SpeechRecognizerProvider.hpp"

namespace lumenhall {

struct PocketSphinxModel {
    std::string name;  // the model folder's name, "en-us"
    std::filesystem::path acousticModel;
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;
};

// The model for a locale identifier under `root` (one folder per model,
// named "<language>-<region>" in lower case), or nullopt.
std::optional<PocketSphinxModel> findPocketSphinxModel(const std::filesystem::path& root,
                                                       const std::string& localeIdentifier);
// Where Debian's pocketsphinx-en-us puts its model.
std::filesystem::path defaultPocketSphinxModelRoot();

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(PocketSphinxModel model);
    ~PocketSphinxRecognizer() override;

    // Loads the decoder on first use: false when the model does not load.
    bool isAvailable() override;
    bool supportsOnDeviceRecognition() const override { return true; }
    // One task at a time: a new task cancels the one before it.
    std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                     RecognitionResultHandler handler) override;

    const PocketSphinxModel& model() const { return model_; }

    // PocketSphinx ends the process with status 1 when a model file is
    // damaged. While a model loads, such an exit runs `handler` first, on the
    // exiting thread; the handler may end the process with a code of its own.
    static void setFatalLoadHandler(std::function<void()> handler);

    struct Decoder;

private:
    PocketSphinxModel model_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::shared_ptr<Decoder> decoder_;
    std::weak_ptr<RecognitionTask> current_;
};

class PocketSphinxRecognizerProvider final : public SpeechRecognizerProvider {
public:
    explicit PocketSphinxRecognizerProvider(std::filesystem::path root = defaultPocketSphinxModelRoot());
    std::shared_ptr<SpeechRecognizer> recognizer(const std::string& localeIdentifier) override;
    // For userDefaultLanguage().
    std::shared_ptr<SpeechRecognizer> defaultRecognizer() override;

private:
    std::filesystem::path root_;
};

}  // namespace lumenhall
