// The welcome page: shown while this computer is not signed in. Signs in
// through the browser with one of the providers the core lists, or by e-mail
// (a code, a password, or a code with a new password). The account service's calls run through
// runAsync; busy keeps a second one from starting.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/linux/pages.h"

namespace qm::gui {

enum signInStep { kChoice = 0, kEmail = 1, kCode = 2, kPassword = 3 };

struct WelcomePage {
  // Without a host the page shows but cannot sign in until bind().
  explicit WelcomePage(PageHost h = {});
  void bind(PageHost h) { host = std::move(h); }
  void update(const qm::Snapshot& s);

  // Starts a browser sign-in and opens its page.
  void signIn(const std::string& provider);
  // The Apple button's look: white on a dark desktop, black otherwise.
  void styleApple(bool dark);

  void submit();
  void sendCode(const std::string& address, bool reset);
  void sendNewCode();
  void forgotPassword();
  void signedIn();
  void goBack();
  void toStep(int n);
  void showStep();
  void setError(const std::string& text);
  void setBusy(bool on);
  // Work off the GUI thread; its error is shown, else then() runs.
  void run(std::function<Status()> work, std::function<void()> then);

  PageHost host;
  GtkWidget* root;
  GtkWidget* back;
  GtkWidget* removedBanner;
  GtkWidget* pages;  // "choice", "email", "waiting"
  GtkWidget* google;
  GtkWidget* apple;
  GtkWidget* appleLogo;
  GtkWidget* microsoft;
  GtkWidget* others;  // "Continue with <name>" for the providers a service adds
  std::vector<ProviderInfo> otherList;
  GtkWidget* emailBtn;
  GtkWidget* error;
  GtkWidget* note;
  GtkWidget* email;
  GtkWidget* password;
  GtkWidget* code;
  GtkWidget* newPassword;
  GtkWidget* errLabel;
  GtkWidget* goBtn;
  GtkWidget* goLabel;
  GtkWidget* goSpinner;
  GtkWidget* usePassword;
  GtkWidget* useCode;
  GtkWidget* forgot;
  GtkWidget* resend;
  GtkWidget* waitingText;
  GtkWidget* waitingSpinner;
  GtkWidget* openAgain;
  GtkWidget* cancel;
  std::string lastURL;
  int step = kChoice;
  bool reset = false;
  std::string sentTo;
  bool busy = false;
  std::string shownErr;

private:
  std::string typedEmail() const;
};

}  // namespace qm::gui
