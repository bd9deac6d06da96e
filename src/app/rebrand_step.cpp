#include "app/rebrand_step.h"

#if defined(_WIN32)
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "shared/package_constants.h"
#endif

namespace rebrand_step {

#if defined(_WIN32)
namespace {

// Reads everything from its arguments: $args[0] executable, $args[1] product name,
// $args[2] log file ("" for none), $args[3..] former names. Creation comes first; the
// former shortcuts go only when every new one was written, so the user keeps a shortcut.
constexpr const char* MIGRATION_SCRIPT = R"PS(
$ErrorActionPreference = 'Stop'
$exe = $args[0]; $name = $args[1]; $log = $args[2]; $legacy = $args[3..($args.Count - 1)]
function Log($text) { if ($log) { Add-Content -LiteralPath $log -Value $text } }
try {
  $shell = New-Object -ComObject WScript.Shell
  $folders = @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs'))
  foreach ($folder in $folders) {
    $link = $shell.CreateShortcut((Join-Path $folder ($name + '.lnk')))
    $link.TargetPath = $exe
    $link.WorkingDirectory = (Split-Path -Parent $exe)
    $link.IconLocation = $exe
    $link.Save()
  }
  foreach ($folder in $folders) {
    foreach ($old in $legacy) {
      $path = Join-Path $folder ($old + '.lnk')
      if ((Test-Path -LiteralPath $path) -and ($old -ne $name)) { Remove-Item -LiteralPath $path -Force; Log ('removed ' + $path) }
    }
  }
  exit 0
} catch { Log ($_.Exception.Message); exit 1 }
)PS";

// Milliseconds the start-up waits for the scripting host before giving up on the migration.
constexpr int MIGRATION_TIMEOUT_MS = 15000;

QString powershell_path()
{
    QString root = qEnvironmentVariable("SystemRoot");
    if (root.isEmpty()) root = QStringLiteral("C:\\Windows");
    return QDir::toNativeSeparators(root + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe"));
}

}  // namespace
#endif

bool migrate_windows_shortcuts(const std::filesystem::path& install_dir,
                               const std::optional<std::filesystem::path>& log_path)
{
#if defined(_WIN32)
    try {
        const QString exe = QString::fromStdWString((install_dir / "ZELVAR.exe").wstring());
        // -File passes the remaining arguments to the script as data ($args); -Command would
        // join them into the command text and parse the paths as script.
        QTemporaryDir folder;
        if (!folder.isValid()) return false;
        const QString script_path = folder.filePath(QStringLiteral("migrate-shortcuts.ps1"));
        QFile script(script_path);
        if (!script.open(QIODevice::WriteOnly)) return false;
        // A byte-order mark makes Windows PowerShell read the script as UTF-8.
        script.write("\xEF\xBB\xBF");
        script.write(MIGRATION_SCRIPT);
        if (!script.flush()) return false;
        script.close();
        QStringList arguments{
            QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-ExecutionPolicy"),
            QStringLiteral("Bypass"),     QStringLiteral("-File"),           QDir::toNativeSeparators(script_path)};
        arguments << exe << QString::fromUtf8(package_constants::APP_NAME.data(), package_constants::APP_NAME.size())
                  << (log_path ? QString::fromStdWString(log_path->wstring()) : QString());
        for (std::string_view name : LEGACY_SHORTCUT_NAMES)
            arguments << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        QProcess process;
        process.start(powershell_path(), arguments);
        if (!process.waitForFinished(MIGRATION_TIMEOUT_MS)) {
            process.kill();
            process.waitForFinished(1000);
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    } catch (...) {
        return false;  // best effort: the start-up does not depend on it
    }
#else
    (void)install_dir;
    (void)log_path;
    return false;
#endif
}

}  // namespace rebrand_step
