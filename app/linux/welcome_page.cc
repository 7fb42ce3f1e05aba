/*
 * Builds the sign-in page as one stack of three children and drives it from two sources: core
 * snapshots, which reach update(), and the user's clicks. The step field is the page's own state;
 * toStep() changes it and showStep() turns it into visible rows, while a browser sign-in reported
 * by a snapshot puts the waiting page on top. The e-mail actions check their input on the GUI
 * thread, then go through run(), which sets busy, does the call in the background and comes back
 * with an error or the next step. The handlers keep a raw pointer to the page.
 */
#include "app/linux/welcome_page.h"

#include <cstdlib>
#include <type_traits>

#include "app/linux/compat.h"
#include "app/linux/state.h"

namespace qm::gui {

namespace {

std::string trimmed(const char* s) {
  char* c = g_strdup(s ? s : "");
  std::string out = g_strstrip(c);
  g_free(c);
  return out;
}

// Unlike trimmed(), keeps spaces at the ends; used for passwords, where they count.
std::string text(GtkWidget* editable) { return gtk_editable_get_text(GTK_EDITABLE(editable)); }

// Leaves an empty field alone, so that no needless change is signalled on it.
void clear(GtkWidget* editable) {
  if (*gtk_editable_get_text(GTK_EDITABLE(editable))) gtk_editable_set_text(GTK_EDITABLE(editable), "");
}

GtkWidget* flatButton(const char* label) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_add_css_class(b, "flat");
  gtk_widget_set_hexpand(b, TRUE);
  return b;
}

// A provider's mark, or null when its image does not decode.
GdkPaintable* markImage(const char* name) {
  // The lookup works only after loadStyle() has registered the resource bundle. The caller owns
  // the reference that is returned.
  std::string path = std::string("/app/quillmere/Quillmere/providers/") + name + ".svg";
  GBytes* b = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!b) return nullptr;
  // Whether an SVG decodes can depend on the image loaders installed on the machine, so null is an
  // ordinary result here and callers must handle it.
  GdkTexture* t = gdk_texture_new_from_bytes(b, nullptr);
  g_bytes_unref(b);
  return t ? GDK_PAINTABLE(t) : nullptr;
}

GtkWidget* mark(const char* name) {
  GdkPaintable* t = markImage(name);
  if (!t) return nullptr;
  GtkWidget* img = gtk_image_new_from_paintable(t);
  // The image holds its own reference, so the one from markImage() is given up here.
  g_object_unref(t);
  gtk_image_set_pixel_size(GTK_IMAGE(img), 18);
  gtk_widget_set_valign(img, GTK_ALIGN_CENTER);
  return img;
}

// The button gets a box as its child, since the plain label constructor has no room for an image.
// A null markImage leaves just the centred text, so a missing mark never costs the user the
// button.
GtkWidget* providerButton(const std::string& text, GtkWidget* markImage) {
  GtkWidget* b = gtk_button_new();
  gtk_widget_add_css_class(b, "provider");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  if (markImage) gtk_box_append(GTK_BOX(box), markImage);
  gtk_box_append(GTK_BOX(box), gtk_label_new(text.c_str()));
  gtk_button_set_child(GTK_BUTTON(b), box);
  return b;
}

// Turns a lambda without captures into a C callback. The lambda's type has no state, so F{} inside
// the plain function makes an equal one, and the page travels as the signal's user data. A lambda
// that captures a value would lose it, which the assertion turns into a build error.
template <typename F>
void onClicked(GtkWidget* b, WelcomePage* p, F) {
  static_assert(std::is_empty_v<F>, "a plain function of the page");
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton*, WelcomePage* p) { F{}(p); }), p);
}

}  // namespace

// The handlers below store this as a plain pointer, so the page must stay at the address where it
// was built and outlive its widgets' signals. Each widget has to exist before the calls near the
// end that use it: styleApple() needs the Apple button and its image, showStep() nearly all the
// rest.
WelcomePage::WelcomePage(PageHost h) : host(std::move(h)) {
  GtkWidget* hb = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(hb), gtk_label_new(""));
  back = iconButton("go-previous-symbolic", "Back");
  adw_header_bar_pack_start(ADW_HEADER_BAR(hb), back);
  onClicked(back, this, [](WelcomePage* p) { p->goBack(); });
  removedBanner = compat::banner(
      "This computer was removed from your account. Sign in again to sync with your other computers.");

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_bottom(box, 24);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("app.quillmere.Quillmere");
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 72);
  gtk_widget_add_css_class(icon, "icon-dropshadow");
  gtk_box_append(GTK_BOX(box), icon);
  GtkWidget* name = label("Quillmere", {"title-1"});
  gtk_widget_set_margin_top(name, 14);
  gtk_box_append(GTK_BOX(box), name);
  GtkWidget* intro = wrapLabel(
      "Keeps the folders you choose the same on your computers. Files go straight from one computer to the next.",
      {"dim-label"});
  gtk_label_set_justify(GTK_LABEL(intro), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_top(intro, 10);
  gtk_box_append(GTK_BOX(box), intro);
  GtkWidget* ask = wrapLabel("Sign in or create an Ulvara account", {"title-4"});
  gtk_label_set_justify(GTK_LABEL(ask), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_top(ask, 28);
  gtk_box_append(GTK_BOX(box), ask);

  pages = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(pages), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  // The stack takes the height of the child on show instead of the tallest one, and the next line
  // animates the change between them.
  gtk_stack_set_vhomogeneous(GTK_STACK(pages), FALSE);
  gtk_stack_set_interpolate_size(GTK_STACK(pages), TRUE);
  gtk_widget_set_margin_top(pages, 20);

  // Choice.
  GtkWidget* choice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  google = providerButton("Continue with Google", mark("google"));
  onClicked(google, this, [](WelcomePage* p) { p->signIn("google"); });
  // The Apple mark is swapped by styleApple; an empty image holds its place.
  appleLogo = gtk_image_new();
  gtk_image_set_pixel_size(GTK_IMAGE(appleLogo), 18);
  gtk_widget_set_valign(appleLogo, GTK_ALIGN_CENTER);
  apple = providerButton("Continue with Apple", appleLogo);
  gtk_widget_add_css_class(apple, "apple");
  onClicked(apple, this, [](WelcomePage* p) { p->signIn("apple"); });
  microsoft = providerButton("Continue with Microsoft", mark("microsoft"));
  onClicked(microsoft, this, [](WelcomePage* p) { p->signIn("microsoft"); });
  others = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  setVisible(others, false);
  // The providers start hidden and appear when update() finds them in a snapshot. The e-mail
  // button is not in this loop, so it is there from the start.
  for (GtkWidget* b : {google, apple, microsoft, others}) {
    setVisible(b, false);
    gtk_box_append(GTK_BOX(choice), b);
  }
  emailBtn = gtk_button_new();
  gtk_widget_add_css_class(emailBtn, "provider");
  GtkWidget* eb = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_halign(eb, GTK_ALIGN_CENTER);
  GtkWidget* mail = gtk_image_new_from_icon_name("mail-unread-symbolic");
  gtk_image_set_pixel_size(GTK_IMAGE(mail), 16);
  gtk_box_append(GTK_BOX(eb), mail);
  gtk_box_append(GTK_BOX(eb), gtk_label_new("Continue with email"));
  gtk_button_set_child(GTK_BUTTON(emailBtn), eb);
  onClicked(emailBtn, this, [](WelcomePage* p) {
    p->reset = false;
    p->toStep(kEmail);
    gtk_widget_grab_focus(p->email);
  });
  gtk_box_append(GTK_BOX(choice), emailBtn);
  error = wrapLabel("", {"error"});
  gtk_label_set_justify(GTK_LABEL(error), GTK_JUSTIFY_CENTER);
  gtk_widget_set_visible(error, FALSE);
  gtk_box_append(GTK_BOX(choice), error);
  gtk_stack_add_named(GTK_STACK(pages), choice, "choice");

  // E-mail steps.
  GtkWidget* form = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  note = wrapLabel("");
  gtk_label_set_xalign(GTK_LABEL(note), 0);
  gtk_box_append(GTK_BOX(form), note);
  GtkWidget* list = gtk_list_box_new();
  gtk_widget_add_css_class(list, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  email = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(email), "Email address");
  // Only a hint to input methods, as is the digits purpose below; the checks on what was typed are
  // in submit().
  adw_entry_row_set_input_purpose(ADW_ENTRY_ROW(email), GTK_INPUT_PURPOSE_EMAIL);
  password = adw_password_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(password), "Password");
  code = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(code), "6-digit code");
  adw_entry_row_set_input_purpose(ADW_ENTRY_ROW(code), GTK_INPUT_PURPOSE_DIGITS);
  newPassword = adw_password_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(newPassword), "New password");
  // Enter in any of the rows acts like the button. submit() goes by step, not by the row that was
  // activated, so one handler serves all four.
  for (GtkWidget* r : {email, password, code, newPassword}) {
    g_signal_connect(r, "entry-activated", G_CALLBACK(+[](AdwEntryRow*, WelcomePage* p) { p->submit(); }), this);
    gtk_list_box_append(GTK_LIST_BOX(list), r);
  }
  gtk_box_append(GTK_BOX(form), list);
  errLabel = wrapLabel("", {"error"});
  gtk_label_set_xalign(GTK_LABEL(errLabel), 0);
  gtk_widget_set_visible(errLabel, FALSE);
  gtk_box_append(GTK_BOX(form), errLabel);
  goBtn = gtk_button_new();
  gtk_widget_add_css_class(goBtn, "suggested-action");
  gtk_widget_add_css_class(goBtn, "welcome-go");
  GtkWidget* gb = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(gb, GTK_ALIGN_CENTER);
  goSpinner = compat::spinner();
  gtk_widget_set_visible(goSpinner, FALSE);
  gtk_box_append(GTK_BOX(gb), goSpinner);
  goLabel = gtk_label_new("Sign in");
  gtk_box_append(GTK_BOX(gb), goLabel);
  gtk_button_set_child(GTK_BUTTON(goBtn), gb);
  onClicked(goBtn, this, [](WelcomePage* p) { p->submit(); });
  gtk_box_append(GTK_BOX(form), goBtn);
  GtkWidget* small = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(small, TRUE);
  usePassword = flatButton("Use a password instead");
  // The address typed so far is kept, because toStep() clears only the code and the two password
  // rows. Dropping reset makes a later code step an ordinary sign-in again.
  onClicked(usePassword, this, [](WelcomePage* p) {
    p->reset = false;
    p->toStep(kPassword);
    gtk_widget_grab_focus(p->password);
  });
  resend = flatButton("Send a new code");
  onClicked(resend, this, [](WelcomePage* p) { p->sendNewCode(); });
  forgot = flatButton("Forgot password?");
  onClicked(forgot, this, [](WelcomePage* p) { p->forgotPassword(); });
  useCode = flatButton("Use a code instead");
  onClicked(useCode, this, [](WelcomePage* p) {
    p->reset = false;
    p->toStep(kEmail);
    gtk_widget_grab_focus(p->email);
  });
  for (GtkWidget* b : {usePassword, resend, forgot, useCode}) gtk_box_append(GTK_BOX(small), b);
  gtk_box_append(GTK_BOX(form), small);
  gtk_stack_add_named(GTK_STACK(pages), form, "email");

  // A browser sign-in under way.
  GtkWidget* waiting = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(waiting, GTK_ALIGN_CENTER);
  // Spins only while shown: a hidden spinning spinner still paints frames.
  waitingSpinner = compat::spinner();
  gtk_widget_set_size_request(waitingSpinner, 32, 32);
  gtk_box_append(GTK_BOX(waiting), waitingSpinner);
  gtk_box_append(GTK_BOX(waiting), label("Signing in…", {"heading"}));
  waitingText = wrapLabel("", {"dim-label"});
  gtk_label_set_justify(GTK_LABEL(waitingText), GTK_JUSTIFY_CENTER);
  gtk_box_append(GTK_BOX(waiting), waitingText);
  GtkWidget* acts = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_halign(acts, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(acts, 6);
  openAgain = textButton("Open sign-in page again", {"pill"});
  // lastURL is filled by signIn(); until a sign-in was begun from this page there is nothing to
  // open.
  onClicked(openAgain, this, [](WelcomePage* p) {
    if (!p->lastURL.empty()) openURI(p->host.window(), p->lastURL);
  });
  cancel = textButton("Cancel", {"pill"});
  onClicked(cancel, this, [](WelcomePage* p) {
    if (p->host.ops && p->host.ops->cancelSignIn) p->host.ops->cancelSignIn();
    // Shows the outcome of cancelling at once instead of at the polling task's next snapshot.
    if (p->host.st) p->host.st->Refresh();
  });
  gtk_box_append(GTK_BOX(acts), openAgain);
  gtk_box_append(GTK_BOX(acts), cancel);
  gtk_box_append(GTK_BOX(waiting), acts);
  gtk_stack_add_named(GTK_STACK(pages), waiting, "waiting");
  gtk_box_append(GTK_BOX(box), pages);

  GtkWidget* clamp = adw_clamp_new();
  // Up to 300 the content takes the full width offered; above that it grows more slowly until it
  // stops at 380.
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 380);
  adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 300);
  adw_clamp_set_child(ADW_CLAMP(clamp), box);
  GtkWidget* scroll = gtk_scrolled_window_new();
  // Never scrolls sideways, so the text has to wrap; a window that is too low gets a vertical
  // scroll bar.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), clamp);
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(body), removedBanner);
  gtk_box_append(GTK_BOX(body), scroll);
  root = compat::toolbarView(hb, body);

  AdwStyleManager* sm = adw_style_manager_get_default();
  styleApple(adw_style_manager_get_dark(sm));
  // The manager outlives the page's widgets; disconnect with them.
  g_signal_connect_object(sm, "notify::dark", G_CALLBACK(+[](AdwStyleManager* m, GParamSpec*, GtkWidget* b) {
                            auto* p = static_cast<WelcomePage*>(g_object_get_data(G_OBJECT(b), "qm-page"));
                            if (p) p->styleApple(adw_style_manager_get_dark(m));
                          }),
                          apple, GConnectFlags(0));
  // The signal above is bound to the button, not to the page, so its handler finds the page
  // through this entry. No destroy function is given: the button does not own the page.
  g_object_set_data(G_OBJECT(apple), "qm-page", this);

  // A preview of one step, for screenshots.
  std::string start = std::getenv("QMP_WELCOME") ? std::getenv("QMP_WELCOME") : "";
  // "code" and "reset" both open the code step, and "reset" adds the new password row. sentTo must
  // be set before showStep() below, which writes it into the note. Any other value leaves the
  // choice.
  const char* sample = "you@example.com";
  if (start == "email") {
    step = kEmail;
  } else if (start == "code" || start == "reset") {
    step = kCode;
    reset = start == "reset";
    sentTo = sample;
    gtk_editable_set_text(GTK_EDITABLE(email), sample);
  } else if (start == "password") {
    step = kPassword;
    gtk_editable_set_text(GTK_EDITABLE(email), sample);
  }
  showStep();
}

// Meant to be called again and again with whole snapshots: the setters compare before they write,
// and the list of further providers is rebuilt only when it differs. A snapshot that changes
// nothing therefore leaves the widgets as they are.
void WelcomePage::update(const qm::Snapshot& s) {
  auto offered = [&](const char* id) {
    for (const auto& p : s.Providers)
      if (p.ID == id) return true;
    return false;
  };
  setVisible(google, offered("google"));
  setVisible(apple, offered("apple"));
  setVisible(microsoft, offered("microsoft"));
  // Providers without a button of their own get one here. With "google" and "acme" in the
  // snapshot, more holds just "acme", and its button reads "Continue with acme" if the provider
  // has no name.
  std::vector<ProviderInfo> more;
  for (const auto& p : s.Providers)
    if (p.ID != "google" && p.ID != "apple" && p.ID != "microsoft") more.push_back(p);
  // Rebuilding on every snapshot would destroy a button while the user is pressing or focusing it.
  if (more != otherList) {
    while (GtkWidget* c = gtk_widget_get_first_child(others)) gtk_box_remove(GTK_BOX(others), c);
    for (const auto& p : more) {
      GtkWidget* b = providerButton("Continue with " + (p.Name.empty() ? p.ID : p.Name), nullptr);
      // The button owns a copy of the id, freed along with it, since p refers to a local list. The
      // handler makes a std::string of it for signIn(), which then no longer depends on the
      // button.
      g_object_set_data_full(G_OBJECT(b), "qm-provider", g_strdup(p.ID.c_str()), g_free);
      g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* b, WelcomePage* p) {
                         p->signIn(static_cast<const char*>(g_object_get_data(G_OBJECT(b), "qm-provider")));
                       }),
                       this);
      gtk_box_append(GTK_BOX(others), b);
    }
    otherList = std::move(more);
    setVisible(others, !otherList.empty());
  }
  compat::setBannerRevealed(removedBanner, s.Removed);
  // A sign-in under way hides whatever step the user was on but does not change step, so when it
  // ends the page returns to the same place.
  bool waiting = !s.SigningIn.empty();
  compat::setSpinning(waitingSpinner, waiting && !s.SignedIn);
  if (waiting) {
    setText(waitingText, "Finish signing in with " + s.SigningIn + " in your browser.");
    setStackChild(pages, "waiting");
  } else {
    setStackChild(pages, step == kChoice ? "choice" : "email");
  }
  // While waiting, Cancel is the way out, so the back button is hidden.
  setVisible(back, !waiting && step != kChoice);
  // Every snapshot carries the last failure: show each one once.
  if (!s.SignInError.empty() && s.SignInError != shownErr) {
    shownErr = s.SignInError;
    // Must come before setError(): toStep() clears the error, and setError() picks its label by
    // the current step.
    toStep(kChoice);
    setError(s.SignInError);
  }
}

// Runs on the GUI thread from start to end, unlike the e-mail calls. A failure to begin leaves
// lastURL as it was and shows the message.
void WelcomePage::signIn(const std::string& provider) {
  setError("");
  if (!host.ops || !host.ops->beginSignIn) return setError("Not available");
  auto url = host.ops->beginSignIn(provider);
  if (!url) return setError(url.error().message());
  // Kept so that "Open sign-in page again" can reopen the same address.
  lastURL = *url;
  openURI(host.window(), lastURL);
  // Fetches a snapshot right away, so the page need not wait for the polling task to learn of the
  // sign-in.
  if (host.st) host.st->Refresh();
}

// The style class and the mark have to change together, or the mark would vanish into a button of
// its own colour. Called once while building and again whenever the desktop's dark setting
// changes.
void WelcomePage::styleApple(bool dark) {
  setClass(apple, "dark", dark);
  // On the white button the black mark, on the black one the white.
  GdkPaintable* m = markImage(dark ? "apple-black" : "apple-white");
  gtk_image_set_from_paintable(GTK_IMAGE(appleLogo), m);
  if (m) g_object_unref(m);
}

std::string WelcomePage::typedEmail() const { return trimmed(gtk_editable_get_text(GTK_EDITABLE(email))); }

void WelcomePage::submit() {
  // Needed although setBusy() disables the button: the entry rows stay active, and Enter in one of
  // them still arrives here.
  if (busy) return;
  setError("");
  switch (step) {
    case kEmail: {
      std::string address = typedEmail();
      if (address.empty()) return setError("Enter your email address.");
      sendCode(address, false);
      return;
    }
    case kCode: {
      std::string c = trimmed(gtk_editable_get_text(GTK_EDITABLE(code)));
      std::string pw = reset ? text(newPassword) : "";
      // Characters, not bytes: "１２３４５６" is six.
      if (g_utf8_strlen(c.c_str(), -1) != 6) return setError("Enter the 6-digit code from the email.");
      if (reset && pw.empty()) return setError("Enter a new password.");
      // The work runs on another thread, so everything it needs is copied here first; it touches
      // neither the widgets nor the page.
      auto ops = host.ops;
      // Uses the address the code was sent to, not the e-mail row, which is hidden in this step.
      std::string to = sentTo;
      run([ops, to, c, pw]() -> Status { return ops->emailSignIn ? ops->emailSignIn(to, c, pw) : fail("Not available"); }, [this] { signedIn(); });
      return;
    }
    case kPassword: {
      std::string address = typedEmail();
      std::string pw = text(password);
      if (address.empty()) return setError("Enter your email address.");
      if (pw.empty()) return setError("Enter your password.");
      auto ops = host.ops;
      run([ops, address, pw]() -> Status {
        return ops->emailSignIn ? ops->emailSignIn(address, "", pw) : fail("Not available");
      }, [this] { signedIn(); });
      return;
    }
    default:
      return;
  }
}

// Does not look at busy itself; submit() and forgotPassword() do so before they call. The step
// changes only on success, so after a failure the user is still on the form with the address in
// place.
void WelcomePage::sendCode(const std::string& address, bool withReset) {
  auto ops = host.ops;
  run([ops, address]() -> Status { return ops->emailCode ? ops->emailCode(address) : fail("Not available"); },
      [this, address, withReset] {
        // sentTo and reset come before toStep(), because showStep() uses them for the note and for
        // the new password row.
        sentTo = address;
        reset = withReset;
        toStep(kCode);
        gtk_widget_grab_focus(code);
      });
}

// Stays in the code step and keeps reset and a new password already typed; only the old code is
// cleared, and only once the new one was sent.
void WelcomePage::sendNewCode() {
  if (busy) return;
  setError("");
  auto ops = host.ops;
  std::string to = sentTo;
  run([ops, to]() -> Status { return ops->emailCode ? ops->emailCode(to) : fail("Not available"); },
      [this] {
        clear(code);
        gtk_widget_grab_focus(code);
        if (host.toast) host.toast("New code sent", "", nullptr);
      });
}

// Takes the address from the e-mail row, which the password step shows too. On success the code
// step opens with reset set, so the code is sent together with a new password.
void WelcomePage::forgotPassword() {
  if (busy) return;
  setError("");
  std::string address = typedEmail();
  if (address.empty()) {
    setError("Enter your email address.");
    gtk_widget_grab_focus(email);
    return;
  }
  sendCode(address, true);
}

// Going back to the choice also clears the code and passwords. The refresh then brings in the
// signed-in state without waiting for the next poll.
void WelcomePage::signedIn() {
  reset = false;
  toStep(kChoice);
  if (host.st) host.st->Refresh();
}

// Goes back one step: from the code to the password when resetting, else to the e-mail address;
// from either of those to the choice. Blocked while busy, since the pending result would otherwise
// change the step again.
void WelcomePage::goBack() {
  if (busy) return;
  if (step == kCode) {
    // Read before reset is cleared on the next line, which would always lead to the e-mail step.
    int to = reset ? kPassword : kEmail;
    reset = false;
    toStep(to);
  } else {
    toStep(kChoice);
  }
}

void WelcomePage::toStep(int n) {
  step = n;
  // Secrets never stay in hidden rows.
  if (n != kCode) {
    clear(code);
    clear(newPassword);
  }
  if (n != kPassword) clear(password);
  showStep();
  // Comes after step is set, because setError() chooses its label by it.
  setError("");
}

// Derives the visibility of every step-dependent row from step and reset alone, so it can be
// called at any time and needs no knowledge of the previous step.
void WelcomePage::showStep() {
  // The stack itself tells whether a browser sign-in is on show. An e-mail step does not replace
  // that page; only the choice does, and update() picks the child again with the next snapshot.
  bool waiting = g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(pages)), "waiting") == 0;
  if (step == kChoice)
    setStackChild(pages, "choice");
  else if (!waiting)
    setStackChild(pages, "email");
  setVisible(back, step != kChoice && !waiting);
  setVisible(email, step != kCode);
  setVisible(password, step == kPassword);
  setVisible(code, step == kCode);
  setVisible(newPassword, step == kCode && reset);
  setVisible(note, step == kCode);
  if (step == kCode) setText(note, "We've sent a 6-digit code to " + sentTo + ". It works for 15 minutes.");
  setText(goLabel, step == kEmail ? "Send code" : "Sign in");
  setVisible(usePassword, step == kEmail);
  setVisible(resend, step == kCode);
  setVisible(forgot, step == kPassword);
  setVisible(useCode, step == kPassword);
}

// Each form has its own label. Both are emptied first, so a message cannot linger on the page that
// is not shown; an empty t therefore just clears.
void WelcomePage::setError(const std::string& t) {
  for (GtkWidget* l : {error, errLabel}) {
    setText(l, "");
    setVisible(l, false);
  }
  GtkWidget* l = step == kChoice ? error : errLabel;
  setText(l, t);
  setVisible(l, !t.empty());
}

// Locks the buttons that could start a second call or leave the step. The input rows stay usable,
// which is why the actions test busy as well.
void WelcomePage::setBusy(bool on) {
  busy = on;
  setVisible(goSpinner, on);
  compat::setSpinning(goSpinner, on);
  for (GtkWidget* b : {goBtn, usePassword, useCode, forgot, resend, back}) setSensitive(b, !on);
}

void WelcomePage::run(std::function<Status()> work, std::function<void()> then) {
  // The work functions use their copy of ops without a check, so this test is what protects them;
  // it comes before busy is set, so the page stays usable.
  if (!host.ops) return setError("Not available");
  setBusy(true);
  // The page lives as long as the window, which the process keeps.
  runAsync(std::move(work), [this, then = std::move(then)](Status r) {
    // Unlocks the form before the result is looked at, so both a failure and a success leave it
    // usable. On an error then() is skipped and the step stays, ready for another try.
    setBusy(false);
    if (!r) return setError(r.error().message());
    then();
  });
}

}  // namespace qm::gui
