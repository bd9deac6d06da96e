#include "jobs/worker.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>
#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/errors.h"
#include "shared/cross_thread.h"

#include "analysis/analyzer.h"
#include "tags/metadata.h"

namespace worker {

namespace {

// Each signal and the deleteLater() of a job reach the GUI thread through Qt's event queue.
using cross_thread::before_post;

// Hands the job's own reference to a result it has just reported to `receiver`'s thread, where
// it is dropped after the report was delivered. Otherwise the job could drop the last
// reference and free the result on its pool thread while the GUI thread was done with it: the
// count that orders the two lives inside Qt, where the race checker does not look.
void release_on_gui_thread(QObject* receiver, QVariant&& value)
{
    cross_thread::post(receiver, [held = std::move(value)] { (void)held; });
}
using cross_thread::mark_deliveries;

// Each numeric library asks for one thread; parallel work comes from running several
// jobs at once on the pools.
constexpr const char* NUMERIC_THREAD_VARIABLES[] = {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"};

// Static initialisation runs before main(), while the process has one thread.
const bool numeric_defaults_applied = (apply_numeric_thread_defaults(), true);

std::string demangled(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// Emits a failure without letting a second error out of run(): a failed emission (the
// only thing that can throw here is copying the arguments) has nobody left to tell.
template <typename Send>
void emit_failure(Send&& send) noexcept
{
    try {
        send();
    } catch (...) {
    }
}

// Runs `body`; any error it raises, standard or not, is handed to `report` as a failure
// detail naming `step`. Thread cancellation unwinds with a special exception that must
// pass: a request to end the thread is not an error of the job.
template <typename Body, typename Report>
void run_guarded(const char* step, Body&& body, Report&& report)
{
    try {
        body();
    }
#ifdef __GLIBCXX__
    catch (abi::__forced_unwind&) {
        throw;
    }
#endif
    catch (...) {
        emit_failure([&] { report(failure_detail(step)); });
    }
}

}  // namespace

void yield_to_the_window() noexcept
{
#ifdef __linux__
    // Per thread on Linux: the nice value of one task, kept by the pool thread for its life
    // and passed on to what it starts (the external decoder). Raising it needs no privilege.
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    const auto task = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, task);
    if (errno == 0 && now < BACKGROUND_NICE) (void)::setpriority(PRIO_PROCESS, task, BACKGROUND_NICE);
#endif
}

void apply_numeric_thread_defaults()
{
    (void)numeric_defaults_applied;
    for (const char* name : NUMERIC_THREAD_VARIABLES)
        if (std::getenv(name) == nullptr) setenv(name, "1", 0);
}

QString failure_detail(const char* step)
{
    std::string message;
    std::string kind;
    try {
        throw;
    } catch (const std::exception& error) {
        message = error.what();
        kind = demangled(typeid(error).name());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        kind = type != nullptr ? demangled(type->name()) : std::string("unknown exception");
    }
    QString trimmed = QString::fromStdString(message).trimmed();
    if (!trimmed.isEmpty()) return trimmed;
    return QStringLiteral("Traceback (most recent call last):\n  in %1\n%2")
        .arg(QString::fromUtf8(step), QString::fromStdString(kind));
}

AnalyzeFunction default_analyze()
{
    return [](const std::string& path, const std::function<void(int)>& progress) {
        return analyzer::analyze_file(path, progress);
    };
}

QualityFunction default_read_quality()
{
    return [](const std::string& path) { return metadata::read_audio_quality(path); };
}

// ---- AnalysisWorker -----------------------------------------------------------------

AnalysisWorker::AnalysisWorker(std::string path, AnalyzeFunction analyze)
    : path_(std::move(path)),
      key_(QString::fromStdString(path_)),
      analyze_(std::move(analyze)),
      signals_(new WorkerSignals(nullptr))  // released with deleteLater() after the last signal
{
    mark_deliveries();
    handover_.handed_over();
}

AnalysisWorker::~AnalysisWorker()
{
    // A job destroyed without running (its pool was cleared) still releases its holder.
    if (!released_) signals_->deleteLater();
}

void AnalysisWorker::run()
{
    handover_.taken_over();
    yield_to_the_window();
    run_guarded(
        "worker::AnalysisWorker::run",
        [&] {
            std::function<void(int)> relay = [this](int value) {
                before_post();
                emit signals_->progress(key_, value);
            };
            QVariant result = QVariant::fromValue(analyze_(path_, relay));
            before_post();  // after the result is written, which the GUI thread reads
            emit signals_->finished(key_, result);
            release_on_gui_thread(signals_, std::move(result));
        },
        [&](const QString& detail) {
            before_post();
            emit signals_->failed(key_, detail);
        });
    released_ = true;
    before_post();
    signals_->deleteLater();
}

// ---- QualityWorker ------------------------------------------------------------------

QualityWorker::QualityWorker(std::string path, QualityFunction read_quality)
    : path_(std::move(path)),
      key_(QString::fromStdString(path_)),
      read_quality_(std::move(read_quality)),
      signals_(new WorkerSignals(nullptr))
{
    mark_deliveries();
    handover_.handed_over();
}

QualityWorker::~QualityWorker()
{
    if (!released_) signals_->deleteLater();
}

void QualityWorker::run()
{
    handover_.taken_over();
    yield_to_the_window();
    run_guarded(
        "worker::QualityWorker::run",
        [&] {
            QVariant result = QVariant::fromValue(read_quality_(path_));
            before_post();
            emit signals_->finished(key_, result);
            release_on_gui_thread(signals_, std::move(result));
        },
        [&](const QString& detail) {
            before_post();
            emit signals_->failed(key_, detail);
        });
    released_ = true;
    before_post();
    signals_->deleteLater();
}

// ---- PromotionWorker ----------------------------------------------------------------

PromotionWorker::PromotionWorker(PromotionFetch fetch)
    : fetch_(fetch ? std::move(fetch) : throw errors::ValueError("Chua co dich vu khuyen mai cho tac vu.")),
      signals_(new PromotionSignals(nullptr))
{
    mark_deliveries();
    handover_.handed_over();
}

PromotionWorker::~PromotionWorker()
{
    if (!released_) signals_->deleteLater();
}

void PromotionWorker::run()
{
    handover_.taken_over();
    run_guarded(
        "worker::PromotionWorker::run",
        [&] {
            QVariant promotion = fetch_();
            before_post();
            emit signals_->finished(promotion);
            release_on_gui_thread(signals_, std::move(promotion));
        },
        [&](const QString& detail) {
            before_post();
            emit signals_->failed(detail);
        });
    released_ = true;
    before_post();
    signals_->deleteLater();
}

}  // namespace worker
