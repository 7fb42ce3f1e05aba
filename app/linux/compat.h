// Stand-ins for the widgets and launchers newer than GTK 4.8 and
// libadwaita 1.2. Each function uses the real widget when the build finds a
// new enough library and otherwise builds one with the same role and the
// same visible behaviour. Pages call these, never version checks of their
// own. GUI thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::gui::compat {

// Sidebar and content side by side; one at a time when collapsed, with
// navigation between them. The content side carries a header bar with the
// page title and, when collapsed, a back button to the sidebar.
class SplitView {
public:
  // sidebar: the sidebar's widget including its own header bar; content: the
  // content without a header bar (the split view adds one).
  SplitView(GtkWidget* sidebar, const char* sidebarTitle, GtkWidget* content, const char* contentTitle);
  GtkWidget* widget() const { return root_; }
  void setCollapsed(bool on);
  bool collapsed() const;
  // Collapsed: navigates to the content (true) or the sidebar (false).
  void showContent(bool content);
  bool showingContent() const;
  void setContentTitle(const char* title);
  std::string contentTitle() const;
  GtkWidget* contentHeader() const { return contentHeader_; }
  GtkWidget* contentPage() const { return contentPage_; }
  GtkWidget* sidebarHeader() const { return sidebarHeader_; }

private:
  void syncHeaders();
  GtkWidget* root_;  // owned by its parent widget; the SplitView lives as long as the window
  GtkWidget* sidebarPage_;
  GtkWidget* contentPage_;
  GtkWidget* sidebarHeader_ = nullptr;
  GtkWidget* contentHeader_;
  GtkWidget* contentTitle_;
  GtkWidget* back_;
  bool collapsed_ = false;
  bool wantContent_ = true;
};

// Calls apply(true) while the window is at most maxWidthSp wide and
// apply(false) otherwise, once now and on every crossing.
void addMaxWidthBreakpoint(GtkWindow* win, int maxWidthSp, std::function<void(bool)> apply);
// The width in pixels of n scalable pixels (sp follow the text scale).
int spToPx(GtkWidget* w, int sp);

// Bars on top, then the content, filling the rest.
GtkWidget* toolbarView(GtkWidget* top, GtkWidget* content);

// A one-line notice across the top of a page, shown with a slide.
GtkWidget* banner(const char* title);
void setBannerRevealed(GtkWidget* banner, bool on);
bool bannerRevealed(GtkWidget* banner);

// A row with a switch at its end; activating the row flips the switch.
GtkWidget* switchRow(const char* title, const char* subtitle);
bool switchRowActive(GtkWidget* row);
void setSwitchRowActive(GtkWidget* row, bool on);
// Called on every change of the switch, the program's own included.
void onSwitchRowToggled(GtkWidget* row, std::function<void(bool)> toggled);

GtkWidget* spinner();
void setSpinning(GtkWidget* spinner, bool on);

// A modal window over parent with a header bar and content, shown by
// presentDialog and closed by closeDialog (a real dialog is no GtkWindow).
GtkWidget* dialog(GtkWindow* parent, const char* title, GtkWidget* content, int width, int height);
void presentDialog(GtkWidget* dialog);
void closeDialog(GtkWidget* dialog);

// Responses of an alert, in order; the callback gets the chosen ID.
struct Response {
  std::string id, label;
  AdwResponseAppearance appearance = ADW_RESPONSE_DEFAULT;
};
GtkWidget* alertDialog(GtkWindow* parent, const std::string& heading, const std::string& body,
                       const std::vector<Response>& responses, const std::string& defaultId,
                       const std::string& closeId, std::function<void(const std::string&)> done);

// Extra content under an alert's body, and a response turned on or off;
// both take what alertDialog returned, whichever widget that is.
void setExtraChild(GtkWidget* alert, GtkWidget* child);
void setResponseEnabled(GtkWidget* alert, const char* id, bool enabled);

// Chooses one folder; done gets its local path, or nothing on cancel.
void chooseFolder(GtkWindow* parent, const std::string& title, const std::string& accept,
                  std::function<void(const std::string&)> done);

// Launchers; what they report is not checked.
void launchPath(GtkWindow* parent, const std::string& path);
void showInFolder(GtkWindow* parent, const std::string& path);
void launchUri(GtkWindow* parent, const std::string& uri);

}  // namespace qm::gui::compat
