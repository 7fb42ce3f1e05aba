// The keyed row list and the status indicator, on real widgets.
#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

// GTK and libadwaita must both be initialised before the first widget is created. SetUp runs
// before each test in the class, which is harmless because both calls return at once when the
// library is already up.
class Widgets : public ::testing::Test {
protected:
  void SetUp() override {
    gtk_init();
    adw_init();
  }
};

// Reads the order from the list box itself and not from set.order, so a set whose bookkeeping is
// right but whose widgets are misplaced still fails. A row without a parent has no position and is
// skipped. The pairs sort by index first, and what comes back is the keys, not the widgets.
std::vector<std::string> titlesInOrder(RowSet<GtkWidget*>& set) {
  std::vector<std::pair<int, std::string>> at;
  for (auto& [k, w] : set.rows)
    if (gtk_widget_get_parent(w)) at.push_back({gtk_list_box_row_get_index(GTK_LIST_BOX_ROW(w)), k});
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (auto& p : at) out.push_back(p.second);
  return out;
}

TEST_F(Widgets, RowSetKeepsRowsAndFollowsTheKeysOrder) {
  RowSet<GtkWidget*> set;
  set.group = adw_preferences_group_new();
  // A new widget has a floating reference. Sinking it makes the test the owner, so the group stays
  // alive until the unref at the end.
  g_object_ref_sink(set.group);
  set.widget = [](GtkWidget* const& w) { return w; };
  int created = 0;
  auto make = [&](const std::string& k) {
    created++;
    return actionRow(k, "");
  };
  EXPECT_TRUE(set.sync({"a", "b", "c"}, make));
  EXPECT_EQ(created, 3);
  EXPECT_EQ(titlesInOrder(set), (std::vector<std::string>{"a", "b", "c"}));
  // A copy, so later syncs cannot change it and the widget pointers can be compared.
  std::map<std::string, GtkWidget*> before = set.rows;

  // Same keys: nothing happens, not even a remove and re-add.
  int removals = 0;
  GtkWidget* list = gtk_widget_get_parent(before["a"]);
  // A parent change in either direction fires this signal, so one removal and re-add counts 2. The
  // unary plus turns the lambda into the plain function pointer that G_CALLBACK needs.
  g_signal_connect(before["a"], "notify::parent", G_CALLBACK(+[](GtkWidget*, GParamSpec*, int* n) { (*n)++; }), &removals);
  EXPECT_FALSE(set.sync({"a", "b", "c"}, make));
  EXPECT_EQ(removals, 0);
  EXPECT_EQ(gtk_widget_get_parent(before["a"]), list);

  // Reordered: every row re-added in the new order, the same widgets.
  EXPECT_TRUE(set.sync({"c", "a", "b"}, make));
  EXPECT_EQ(removals, 2);  // "a" left the group and came back
  EXPECT_EQ(created, 3);
  EXPECT_EQ(titlesInOrder(set), (std::vector<std::string>{"c", "a", "b"}));
  for (auto& [k, w] : before) EXPECT_EQ(set.rows.at(k), w) << k;

  // A gone key drops its row; a new one is made.
  EXPECT_TRUE(set.sync({"d", "a"}, make));
  EXPECT_EQ(created, 4);
  EXPECT_EQ(titlesInOrder(set), (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(set.rows.count("b"), 0u);
  EXPECT_EQ(set.order, (std::vector<std::string>{"d", "a"}));
  g_object_unref(set.group);
}

TEST_F(Widgets, StatusViewTones) {
  StatusView v = newStatusView(22);
  g_object_ref_sink(v.box);
  EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(v.text)), 22);
  struct {
    const char* tone;
    bool textTone;  // the text carries the tone's colour too
  } cases[] = {{"good", false}, {"busy", false}, {"waiting", true}, {"off", false}, {"problem", true}};
  for (const auto& c : cases) {
    std::string text = std::string("state ") + c.tone;
    v.set(c.tone, text);
    // Busy is the one tone that swaps the dot for the spinner.
    bool busy = std::string(c.tone) == "busy";
    EXPECT_EQ(gtk_widget_get_visible(v.spinner), busy) << c.tone;
    EXPECT_EQ(gtk_spinner_get_spinning(GTK_SPINNER(v.spinner)), busy) << c.tone;
    EXPECT_EQ(gtk_widget_get_visible(v.dot), !busy) << c.tone;
    // Checking every known tone, not just the current one, catches a class left over from the
    // previous case. After "waiting", for example, "off" must leave the dot with "off" alone and
    // the text with no tone.
    for (const char* t : kTones) {
      EXPECT_EQ(gtk_widget_has_css_class(v.dot, t), std::string(t) == c.tone) << c.tone << " dot " << t;
      EXPECT_EQ(gtk_widget_has_css_class(v.text, t), std::string(t) == c.tone && c.textTone) << c.tone << " text " << t;
    }
    EXPECT_TRUE(gtk_widget_has_css_class(v.text, "status-text"));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(v.text)), text.c_str());
    EXPECT_STREQ(gtk_widget_get_tooltip_text(v.text), text.c_str());
  }
  g_object_unref(v.box);
}

}  // namespace
}  // namespace qm::gui::test
