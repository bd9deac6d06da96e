// The help dialogs, the user guide opener and the tray menu of the application shell.
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>
#include <system_error>

#include "app/app.h"
#include "app/jit_store.h"
#include "base/path_text.h"
#include "shared/package_constants.h"
#include "shared/theme.h"
#include "updates/public_setup.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// The length is passed along because a string_view need not end in a zero byte. Decoding as UTF-8
// turns the three bytes of the bullet in DISPLAY_NAME into one character.
QString qtext(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The parent owns the label, so callers hand the result straight to a layout and never delete it.
// Without an object name the label keeps Qt's empty one.
QLabel* plain_label(const QString& text, QWidget* parent, const char* object_name = nullptr, bool wrap = false)
{
    auto* label = new QLabel(parent);
    // Texts that reach a label from outside (names, versions, configuration) must not be
    // read as markup: plain text throughout, except the one link label.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (object_name) label->setObjectName(QString::fromLatin1(object_name));
    label->setWordWrap(wrap);
    return label;
}

// "Đóng" (accepts) and "MỞ NHÓM ZALO" (opens the group, leaves the dialog open), at the right.
void add_help_button_row(QDialog& dialog, QVBoxLayout& layout)
{
    auto row = std::make_unique<QHBoxLayout>();  // owned by `layout` once added
    row->addStretch(1);
    // Both buttons are children of the dialog, which its callers keep on the stack, so they go
    // when that function returns.
    auto* close_button = new QPushButton(QStringLiteral("Đóng"), &dialog);
    QObject::connect(close_button, &QPushButton::clicked, &dialog, &QDialog::accept);
    auto* zalo_button = new QPushButton(QStringLiteral("MỞ NHÓM ZALO"), &dialog);
    zalo_button->setObjectName(QStringLiteral("primary"));
    // The link is read at the click, not when the row is built. The dialog as context object ends
    // the connection together with the dialog.
    QObject::connect(zalo_button, &QPushButton::clicked, &dialog,
                     [] { QDesktopServices::openUrl(QUrl(support_zalo_url())); });
    row->addWidget(close_button);
    row->addWidget(zalo_button);
    layout.addLayout(row.release());
}

// weakly_canonical resolves the part of the path that exists and only normalises the rest, so a
// machine without the source tree still gets a path here. The regular-file test in
// _open_user_guide then drops it.
fs::path source_root()
{
    std::error_code error;
    fs::path module = fs::weakly_canonical(fs::path(ZELVAR_APP_MODULE_FILE), error);
    if (error) module = fs::path(ZELVAR_APP_MODULE_FILE);
    // src/app/app_shell.cpp -> src/app -> src -> the source root.
    return module.parent_path().parent_path().parent_path();
}

// Owns the tray menu, which has no parent of its own (a tray menu is a top-level popup).
class TrayMenuKeeper : public QObject {
   public:
    // Made as a child of the application and found again by name. Deleting the keeper destroys the
    // menu, and the menu's actions with it.
    TrayMenuKeeper(std::unique_ptr<QMenu> menu, QObject* parent) : QObject(parent), menu_(std::move(menu)) {}
    QMenu* menu() const { return menu_.get(); }

   private:
    std::unique_ptr<QMenu> menu_;
};

// The only handle on the keeper: _configure_tray_menu sets this name and _release_tray_menu
// searches for it.
constexpr const char* TRAY_KEEPER_NAME = "zelvarTrayMenuKeeper";

}  // namespace

QString support_zalo_url()
{
    // The one configured link, the same the window's support button opens.
    return QString::fromStdString(public_setup::SUPPORT_ZALO_URL());
}

// exec() runs a nested event loop, so timers and other handlers keep running while the dialog is
// open. A null parent gives a top-level dialog.
void _show_about_dialog(QWidget* parent)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("zelvarAboutDialog"));
    dialog.setWindowTitle(QStringLiteral("Giới Thiệu Về ") + qtext(DISPLAY_NAME));
    dialog.setModal(true);
    dialog.setMinimumWidth(480);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);

    layout->addWidget(plain_label(qtext(DISPLAY_NAME), &dialog, "title"));
    layout->addWidget(plain_label(
        QStringLiteral("Key & BPM Analysis for DJs & Producers · v") + qtext(package_constants::PACKAGE_VERSION),
        &dialog, "muted"));
    layout->addWidget(
        plain_label(qtext(DISPLAY_NAME) + QStringLiteral(" hỗ trợ DJ và Producer phân tích Key, BPM, Kivo Energy và "
                                                         "Kivo Wheel để sắp xếp set nhạc tự tin hơn."),
                    &dialog, nullptr, true));
    layout->addWidget(plain_label(QStringLiteral("Tham gia nhóm Zalo với hàng trăm thành viên để nhận hỗ trợ, giao lưu "
                                                 "cùng cộng đồng và cập nhật thông tin mới nhất."),
                                  &dialog, "muted", true));

    auto* link = new QLabel(&dialog);
    // The three-string arg() below fills its markers in one pass. With chained single calls, a
    // link containing "%2F" would have its "%2" taken for the colour's marker.
    link->setTextFormat(Qt::RichText);
    // The link comes from configuration: escaped, so it can only ever be one anchor's target.
    link->setText(QStringLiteral("<a href=\"%1\" style=\"color: %2;\">%3</a>")
                      .arg(support_zalo_url().toHtmlEscaped(), qtext(theme::LINK_COLOR),
                           QStringLiteral("Mở nhóm Zalo ZEL•VAR")));
    // The label opens the link itself, so no linkActivated handler is connected.
    link->setOpenExternalLinks(true);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    layout->addWidget(link);

    add_help_button_row(dialog, *layout);
    dialog.exec();
}

// The file name has Vietnamese letters, so it goes through from_utf8: a path built from plain char
// text would be read in the ANSI code page on Windows.
std::vector<fs::path> _guide_candidates()
{
    std::vector<fs::path> candidates;
    try {
        candidates.push_back(jit_store::running_executable().parent_path() /
                             path_text::from_utf8(USER_GUIDE_FILE_NAME));
    } catch (const fs::filesystem_error&) {
        // No executable path: only the source root is tried.
    }
    // Added outside the try block, so the list has this entry even when the executable's path is
    // unavailable.
    candidates.push_back(source_root() / path_text::from_utf8(USER_GUIDE_FILE_NAME));
    return candidates;
}

// The last label tells the user that the installed guide was not found, so this dialog fits only
// as the fallback of _open_user_guide.
void _show_basic_guide_dialog(QWidget* parent)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("zelvarGuideDialog"));
    dialog.setWindowTitle(QStringLiteral("Hướng dẫn Dùng ") + qtext(DISPLAY_NAME));
    dialog.setModal(true);
    dialog.setMinimumWidth(520);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(10);

    layout->addWidget(plain_label(QStringLiteral("HƯỚNG DẪN DÙNG ") + qtext(DISPLAY_NAME), &dialog, "title"));
    // The line breaks show because plain_label sets plain text; as rich text the four steps would
    // run together.
    const QString steps = QStringLiteral(
        "1. Chọn THÊM NHẠC để thêm track hoặc playlist.\n"
        "2. Bấm PHÂN TÍCH để xem Key, BPM, Kivo Energy và chất lượng.\n"
        "3. Chọn track để nghe thử, chỉnh metadata hoặc đổi tên khi cần.\n"
        "4. Mở nhóm Zalo nếu bạn cần hỗ trợ hoặc muốn trao đổi cùng cộng đồng.");
    layout->addWidget(plain_label(steps, &dialog, nullptr, true));
    layout->addWidget(
        plain_label(QStringLiteral("Không tìm thấy file hướng dẫn cài kèm; đây là hướng dẫn nhanh cơ bản."), &dialog,
                    "muted", true));
    add_help_button_row(dialog, *layout);
    dialog.exec();
}

// A candidate that exists but that open_file refuses does not end the search; the next one is
// tried. With the first file missing and the second opened, the quick guide stays closed; an empty
// list leads straight to it.
void _open_user_guide(QWidget* parent, const std::vector<fs::path>& candidates,
                      const std::function<bool(const QString&)>& open_file)
{
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error)) continue;
        if (open_file(QString::fromStdString(path_text::utf8(candidate)))) return;
    }
    _show_basic_guide_dialog(parent);
}

void _open_user_guide(QWidget* parent)
{
    _open_user_guide(parent, _guide_candidates(),
                     [](const QString& file) { return QDesktopServices::openUrl(QUrl::fromLocalFile(file)); });
}

void _show_deck_view(QWidget& window)
{
    // show() alone leaves a minimised window minimised, so it is restored first. A window hidden
    // to the tray is brought back by the show() that follows.
    if (window.isMinimized()) window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
}

// The close comes first because the window may refuse it; the icon must then stay, as it is the
// way back to a hidden window. quit() only asks the event loop to end, so control still returns to
// the caller.
void _quit_from_tray(QApplication& application, QWidget& window, QSystemTrayIcon* tray)
{
    if (!window.close()) return;  // the window's own close handling has spoken to the user
    if (tray) tray->hide();
    application.quit();
}

// Meant to run once per icon: each call adds another activation connection and another keeper,
// while _release_tray_menu looks up a single keeper by name.
QSystemTrayIcon* _configure_tray_menu(QApplication& application, QWidget& window,
                                      std::function<void()> check_for_updates_from_tray, QSystemTrayIcon* tray)
{
    // An unset property yields a null pointer here, so the function returns before it has created
    // or connected anything.
    if (!tray) tray = qobject_cast<QSystemTrayIcon*>(application.property(TRAY_ICON_PROPERTY).value<QObject*>());
    if (!tray) return nullptr;

    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("zelvarTrayMenu"));
    // Becomes null by itself when the window is destroyed. The window is also the context object
    // of each connection below, so these end with it too.
    QPointer<QWidget> target(&window);
    QAction* show_action = menu->addAction(QStringLiteral("Hiển thị cửa sổ chính"));
    menu->addSeparator();
    QAction* update_action = menu->addAction(QStringLiteral("Kiểm tra cập nhật mới"));
    menu->addSeparator();
    QAction* about_action = menu->addAction(QStringLiteral("Giới Thiệu Về ") + qtext(DISPLAY_NAME));
    QAction* guide_action = menu->addAction(QStringLiteral("Hướng dẫn Dùng ") + qtext(DISPLAY_NAME));
    menu->addSeparator();
    QAction* exit_action = menu->addAction(QStringLiteral("Thoát"));

    // The window outlives the menu in a normal run; the checks cover a window closed and
    // deleted by someone else.
    QObject::connect(show_action, &QAction::triggered, &window, [target] {
        if (target) _show_deck_view(*target);
    });
    // An empty function is allowed; the menu entry then does nothing.
    QObject::connect(update_action, &QAction::triggered, &window, [check = std::move(check_for_updates_from_tray)] {
        if (check) check();
    });
    QObject::connect(about_action, &QAction::triggered, &window, [target] { _show_about_dialog(target); });
    QObject::connect(guide_action, &QAction::triggered, &window, [target] { _open_user_guide(target); });
    QPointer<QSystemTrayIcon> icon(tray);
    // The application is held by reference and must outlive the connection. The icon may be
    // deleted earlier; _quit_from_tray then receives null and skips hiding it.
    QObject::connect(exit_action, &QAction::triggered, &window, [&application, target, icon] {
        if (target) _quit_from_tray(application, *target, icon);
    });
    // Only single and double clicks show the window. A right click arrives as Context and is left
    // to the menu; a middle click does nothing.
    QObject::connect(tray, &QSystemTrayIcon::activated, &window, [target](QSystemTrayIcon::ActivationReason reason) {
        if (!target) return;
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) _show_deck_view(*target);
    });

    // The icon does not take ownership of its context menu, so something else must keep the menu
    // alive: the keeper created below.
    tray->setContextMenu(menu.get());
    tray->setToolTip(qtext(DISPLAY_NAME) + QStringLiteral(" v") + qtext(package_constants::PACKAGE_VERSION));

    // Taken before the move, which leaves `menu` empty.
    QMenu* kept = menu.get();
    auto* keeper = new TrayMenuKeeper(std::move(menu), &application);
    keeper->setObjectName(QLatin1String(TRAY_KEEPER_NAME));
    // The properties hold non-owning pointers, so _release_tray_menu must clear them before the
    // objects go.
    application.setProperty(TRAY_MENU_PROPERTY, QVariant::fromValue(static_cast<QObject*>(kept)));
    // Same order as in the menu, separators left out: index 0 shows the window, index 4 exits.
    QVariantList actions;
    for (QAction* action : {show_action, update_action, about_action, guide_action, exit_action})
        actions.append(QVariant::fromValue(static_cast<QObject*>(action)));
    application.setProperty(TRAY_ACTIONS_PROPERTY, actions);
    return tray;
}

void _release_tray_menu(QApplication& application)
{
    // The keeper doubles as the sign that a menu was set up. It is a direct child of the
    // application, so deeper levels need no search.
    auto* keeper = application.findChild<QObject*>(QLatin1String(TRAY_KEEPER_NAME), Qt::FindDirectChildrenOnly);
    if (!keeper) return;
    // The menu is detached while it still exists, so the icon never refers to a deleted one.
    if (auto* tray = qobject_cast<QSystemTrayIcon*>(application.property(TRAY_ICON_PROPERTY).value<QObject*>()))
        tray->setContextMenu(nullptr);
    application.setProperty(TRAY_MENU_PROPERTY, QVariant());
    application.setProperty(TRAY_ACTIONS_PROPERTY, QVariant());
    // Last, because this destroys the menu and the actions the two properties pointed to.
    delete keeper;
}

void _release_tray(QApplication& application)
{
    // Must come before the property is cleared: _release_tray_menu finds the icon through it to
    // detach the menu.
    _release_tray_menu(application);
    QObject* tray = application.property(TRAY_ICON_PROPERTY).value<QObject*>();
    application.setProperty(TRAY_ICON_PROPERTY, QVariant());
    // On a second call, or without a tray, the pointer is null and the delete does nothing.
    // Otherwise it also removes the icon from its parent's children.
    delete tray;
}

}  // namespace app
