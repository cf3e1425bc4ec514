/*
 * Tests the windowless view layer built on IBaseView. BareView opens up the protected builders,
 * and ViewTest loads a test skin into a fresh scratch folder before each test. Each test then
 * places images, buttons, checkboxes or text and checks one area: rectangles and ids, hit testing,
 * button states, pixels rendered onto a Surface, releasing and restoring decoded pictures, text
 * font and format, keyboard focus, or the DPI helpers. LogCapture collects the log lines, so a
 * test can require exactly the lines it expects, or none.
 */
#include "ui/base_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "ui/base_window.h"
#include "ui_test_support.h"

using namespace Gdiplus::DllExports;

namespace {

// A view without a window: building, hit testing, button states and drawing.
class BareView : public IBaseView {
 public:
  // The view gets no window and the test's resource manager; the using-declarations make the
  // protected builders and Image() public.
  explicit BareView(IResourceMgr* resources) : IBaseView(nullptr, resources) {}
  using IBaseView::AddButton;
  using IBaseView::AddCheckbox;
  using IBaseView::AddImage;
  using IBaseView::AddText;
  using IBaseView::Image;
  // The tests call the view's methods directly; no message passes through here.
  LRESULT HandleMessage(UINT, WPARAM, LPARAM) override { return 0; }
};

class ViewTest : public ::testing::Test {
 protected:
  // Unpacks the skin resource from this exe into the test's own work folder. Taking the log
  // afterwards drops the lines written while loading, so each test sees only its own.
  void SetUp() override {
    ResourceManagerSetup setup;
    setup.module = ::GetModuleHandleW(nullptr);
    setup.resourceId = kTestSkinResource;
    setup.workFolder = work_.Path();
    skin_ = std::make_unique<CResourceManager>(setup);
    log_.Take();
  }

  // All four state images are given; the expected rectangles below show the button images are
  // 80x30.
  CButtonResource* AddFullButton(BareView& view, int left, int top) {
    return view.AddButton(left, top, L"btn_normal.png", L"btn_hover.png", L"btn_click.png", L"btn_disable.png");
  }

  ScratchFolder work_;
  LogCapture log_;
  std::unique_ptr<CResourceManager> skin_;
};

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Formats a rectangle as (left,top)-(right,bottom) for failure messages.
std::string Show(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// Premultiplied colours may differ by rounding.
bool Near(uint32_t actual, uint32_t expected) {
  // Compares alpha, red, green and blue one byte at a time, with up to 3 of difference allowed in
  // each.
  for (int shift = 0; shift < 32; shift += 8) {
    if (std::abs(static_cast<int>((actual >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF)) > 3) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Each coordinate is half the work area's right or bottom edge minus half the default 610x410
// window: 1920/2 - 305 = 655 and 1040/2 - 205 = 315. For 1025x769, integer halves give 512 - 305 =
// 207 and 384 - 205 = 179. Left and top edges are ignored, and a null area gives 0,0.
TEST(BaseWindowPlacement, FirstPositionHalvesTheWorkAreasRightAndBottomEdges) {
  struct Case {
    RECT area;
    POINT expected;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040}, {655, 315}},
      {{60, 0, 1920, 1040}, {655, 315}},  // taskbar on the left: still right / 2
      {{0, 40, 1366, 768}, {378, 179}},
      {{0, 0, 1025, 769}, {207, 179}},  // integer halves
  };
  for (const Case& c : cases) {
    const POINT p = FirstWindowPosition(&c.area);
    EXPECT_EQ(p.x, c.expected.x) << Show(c.area);
    EXPECT_EQ(p.y, c.expected.y) << Show(c.area);
  }
  const POINT none = FirstWindowPosition(nullptr);
  EXPECT_EQ(none.x, 0);
  EXPECT_EQ(none.y, 0);
}

// Image and button rectangles take their size from their pictures: 400x300 background, 80x30
// button and 16x16 checkbox. Text keeps the rectangle it was given. Ids are insertion indexes.
TEST_F(ViewTest, ElementsTakeTheirImagesSizeAndIndexAsId) {
  BareView view(skin_.get());
  view.AddImage(100, 50, L"bg.png");
  AddFullButton(view, 150, 100);
  view.AddCheckbox(20, 30, L"check_on.png", L"check_off.png");
  view.AddText(RECT{1, 2, 30, 40}, L"text", 12, 0xFA000000, L"Arial");

  ASSERT_EQ(view.ElementCount(), 4);
  const RECT expected[] = {{100, 50, 500, 350}, {150, 100, 230, 130}, {20, 30, 36, 46}, {1, 2, 30, 40}};
  const int kinds[] = {kResourceImage, kResourceButton, kResourceCheckbox, kResourceText};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(view.Element(i)->Id(), i);
    EXPECT_EQ(view.Element(i)->Kind(), kinds[i]);
    EXPECT_TRUE(view.Element(i)->IsVisible());
    EXPECT_TRUE(SameRect(view.Element(i)->Rect(), expected[i])) << Show(view.Element(i)->Rect());
  }
  // A new button starts normal, and a new checkbox starts selected and shows its on image.
  EXPECT_EQ(view.ButtonAt(1)->State(), kButtonNormal);
  EXPECT_EQ(view.ButtonAt(1)->CurrentImage(), view.Image(L"btn_normal.png"));
  EXPECT_TRUE(view.CheckboxAt(2)->IsSelected());
  EXPECT_EQ(view.CheckboxAt(2)->CurrentImage(), view.Image(L"check_on.png"));
  // Typed lookups return null when the index holds another kind of element, and Element returns
  // null past the end.
  EXPECT_EQ(view.ButtonAt(0), nullptr);
  EXPECT_EQ(view.TextAt(1), nullptr);
  EXPECT_EQ(view.Element(4), nullptr);
  EXPECT_TRUE(log_.Take().empty());
}

// An image the skin lacks still adds an element at its position with zero size, and writes one log
// line per missing picture.
TEST_F(ViewTest, AnImageTheSkinLacksGivesAnEmptyElementThatDrawsNothing) {
  BareView view(skin_.get());
  view.AddImage(0, 0, L"bg.png");
  CImageResource* missing = view.AddImage(40, 60, L"no_such.png");
  CButtonResource* button = view.AddButton(70, 80, L"no_such_normal.png", nullptr, nullptr, nullptr);
  ASSERT_EQ(view.ElementCount(), 3);
  EXPECT_TRUE(SameRect(missing->Rect(), RECT{40, 60, 40, 60}));
  EXPECT_TRUE(SameRect(button->Rect(), RECT{70, 80, 70, 80}));
  EXPECT_EQ(log_.Take(), (std::vector<LogLine>(2, LogLine{2, "0001", "0003", "GetImage"})));

  Surface surface(600, 400);
  EXPECT_FALSE(missing->Draw(surface.Dc()));
  EXPECT_FALSE(button->Draw(surface.Dc()));
  // Neither element leaves any ink anywhere on the surface.
  EXPECT_TRUE(SameRect(surface.InkBounds(RECT{0, 0, 600, 400}), RECT{}));
  // Nothing can hit it either.
  EXPECT_EQ(view.HitTest(MAKELPARAM(40, 60)), 0);
}

// Index 0 is the background and wins only when nothing else holds the point. Point 110,300 lies
// inside it; 5,5 lies outside everything and also gives 0. Among the other elements the lowest
// index wins, hidden or not. Rectangles include left and top but exclude right and bottom, so
// 200,60 misses button 1.
TEST_F(ViewTest, HitTestFindsTheLowestIndexVisibleOrNot) {
  BareView view(skin_.get());
  view.AddImage(100, 50, L"bg.png");                       // 0: 100..500 x 50..350
  AddFullButton(view, 120, 60);                            // 1: 120..200 x 60..90
  AddFullButton(view, 160, 70);                            // 2: 160..240 x 70..100, over 1
  view.AddImage(300, 200, L"btn_normal.png")->SetVisible(false);  // 3: 300..380 x 200..230, hidden
  AddFullButton(view, 320, 210);                           // 4: 320..400 x 210..240, over 3
  struct Case {
    int x, y, expected;
  };
  const Case cases[] = {
      {120, 60, 1},  {199, 89, 1},  {170, 80, 1},    // inside, last pixel, overlap of 1 and 2
      {200, 60, 0},  {230, 95, 2},  {239, 99, 2},    // right edge exclusive
      {330, 215, 3}, {390, 235, 4}, {310, 225, 3},   // the hidden element wins where it overlaps
      {110, 300, 0}, {5, 5, 0},     {0xFFFF, 70, 0}, // background, outside, x of a negative coordinate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view.HitTest(MAKELPARAM(c.x, c.y)), c.expected) << c.x << "," << c.y;
  }
}

// Index 0 is the background image, so targets 1 to 3 are the buttons and target 0 means the
// pointer is over none. A mouse move hovers the target and returns other buttons to normal; a
// button-down presses the target; UM_ELEMENT_CLICK releases a pressed target.
TEST_F(ViewTest, GenericButtonUpdateFollowsTheMessageAndSkipsStatesWithoutImages) {
  constexpr int N = kButtonNormal, H = kButtonHover, C = kButtonClick, D = kButtonDisabled;
  struct Case {
    int before[3];
    int target;
    UINT message;
    int after[3];
    bool changed;
  };
  // Buttons 1 and 3 have every image; button 2 has only normal and click images.
  const Case cases[] = {
      {{N, N, N}, 1, WM_MOUSEMOVE, {H, N, N}, true},
      {{H, N, N}, 1, WM_MOUSEMOVE, {H, N, N}, false},
      {{H, N, N}, 3, WM_MOUSEMOVE, {N, N, H}, true},
      {{N, N, N}, 2, WM_MOUSEMOVE, {N, N, N}, true},  // no hover image: nothing moves, still a change
      {{H, N, N}, 0, WM_MOUSEMOVE, {N, N, N}, true},  // onto the background
      {{N, N, N}, 0, WM_MOUSEMOVE, {N, N, N}, false},
      {{H, N, N}, 1, WM_LBUTTONDOWN, {C, N, N}, true},
      {{N, N, N}, 2, WM_LBUTTONDOWN, {N, C, N}, true},
      {{C, N, N}, 1, UM_ELEMENT_CLICK, {N, N, N}, true},
      {{N, N, N}, 1, UM_ELEMENT_CLICK, {N, N, N}, false},
      {{D, N, N}, 3, WM_MOUSEMOVE, {N, N, H}, true},  // knows no disabled state
      {{C, N, H}, 1, WM_LBUTTONUP, {C, N, N}, true},  // other messages leave the target alone
      {{C, N, N}, 1, WM_LBUTTONUP, {C, N, N}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << " message " << c.message << " from " << c.before[0]
                                    << c.before[1] << c.before[2]);
    BareView view(skin_.get());
    view.AddImage(0, 0, L"bg.png");
    AddFullButton(view, 10, 10);
    view.AddButton(10, 50, L"btn_normal.png", nullptr, L"btn_click.png", nullptr);
    AddFullButton(view, 10, 90);
    // Button 2 is only ever given normal or click, the two states it has images for.
    for (int i = 0; i < 3; ++i) view.ButtonAt(i + 1)->SwitchTo(c.before[i]);
    EXPECT_EQ(view.GenericButtonUpdate(c.target, c.message), c.changed);
    for (int i = 0; i < 3; ++i) {
      CButtonResource* button = view.ButtonAt(i + 1);
      EXPECT_EQ(button->State(), c.after[i]) << "button " << i + 1;
      // After every update, the shown picture must be the picture of the button's current state.
      EXPECT_EQ(button->CurrentImage(), button->StateImage(button->State())) << "button " << i + 1;
    }
  }
}

// SwitchTo ignores a state with no picture: disabled from normal stays normal, and hover from
// click stays click. Toggle flips the checkbox and its picture each time.
TEST_F(ViewTest, StatesWithoutImagesAreNeverEntered) {
  BareView view(skin_.get());
  CButtonResource* button = view.AddButton(0, 0, L"btn_normal.png", nullptr, L"btn_click.png", nullptr);
  button->SwitchTo(kButtonDisabled);
  EXPECT_EQ(button->State(), kButtonNormal);
  button->SwitchTo(kButtonClick);
  button->SwitchTo(kButtonHover);
  EXPECT_EQ(button->State(), kButtonClick);
  EXPECT_EQ(button->CurrentImage(), view.Image(L"btn_click.png"));

  CCheckboxResource* box = view.AddCheckbox(0, 0, L"check_on.png", L"check_off.png");
  box->Toggle();
  EXPECT_FALSE(box->IsSelected());
  EXPECT_EQ(box->CurrentImage(), view.Image(L"check_off.png"));
  box->Toggle();
  EXPECT_EQ(box->CurrentImage(), view.Image(L"check_on.png"));
}

// Elements are painted in index order onto a surface that starts transparent. Hidden elements are
// skipped, so 12,12 inside apple.png stays empty. An image given a larger rectangle is stretched
// to fill it, so 478,48 is inside the scaled check image and 485,30 is just outside it.
TEST_F(ViewTest, RenderDrawsInIndexOrderWithAlphaAndLeavesTheRestTransparent) {
  BareView view(skin_.get());
  view.AddImage(100, 50, L"bg.png");  // blue, its bottom 50 rows half-transparent red
  CButtonResource* button = AddFullButton(view, 150, 100);
  view.AddImage(10, 10, L"apple.png")->SetVisible(false);
  view.AddImage(160, 105, L"Zebra.png");  // over the button
  view.AddImage(450, 20, L"check_on.png")->SetRect(RECT{450, 20, 482, 52});  // scaled to twice its size

  Surface surface(610, 410);
  view.Render(surface.Dc());
  struct Probe {
    int x, y;
    uint32_t expected;  // premultiplied 0xAARRGGBB
  };
  const Probe probes[] = {
      {5, 5, 0},             {12, 12, 0},           {600, 400, 0},           // uncovered, hidden
      {110, 60, 0xFF2040C0}, {499, 299, 0xFF2040C0}, {110, 320, 0x80800000}, // opaque and half alpha
      {200, 120, 0xFFE0E0E0}, {165, 110, 0xFFFF00FF},                       // button, image above it
      {478, 48, 0xFFFFFF00}, {485, 30, 0},                                   // scaled into its rectangle
  };
  for (const Probe& p : probes) {
    EXPECT_PRED2(Near, surface.Pixel(p.x, p.y), p.expected) << p.x << "," << p.y;
  }

  // A fresh surface keeps the earlier ink out of the second render, so 200,120 shows only the
  // hover picture.
  button->SwitchTo(kButtonHover);
  Surface again(610, 410);
  view.Render(again.Dc());
  EXPECT_PRED2(Near, again.Pixel(200, 120), 0xFF00C000u);
}

// ReleasePictures frees decoded pictures that no other view holds, and leaves each element's state
// and rectangle in place. The next Render decodes them again and clears the released flag. The
// checkbox is unselected and the button hovered beforehand, to show that restoring keeps those
// states.
TEST_F(ViewTest, AViewOffScreenFreesItsPicturesAndComesBackAsItWas) {
  auto view = std::make_unique<BareView>(skin_.get());
  view->AddImage(100, 50, L"bg.png");
  CButtonResource* button = AddFullButton(*view, 150, 100);
  CCheckboxResource* box = view->AddCheckbox(450, 20, L"check_on.png", L"check_off.png");
  auto other = std::make_unique<BareView>(skin_.get());
  AddFullButton(*other, 0, 0);  // shares the button's pictures
  button->SwitchTo(kButtonHover);
  box->SetSelected(false);

  view->ReleasePictures();
  view->ReleasePictures();  // twice gives back nothing more
  EXPECT_TRUE(view->PicturesReleased());
  EXPECT_FALSE(skin_->IsDecoded(L"bg.png"));
  EXPECT_FALSE(skin_->IsDecoded(L"check_off.png"));
  EXPECT_TRUE(skin_->IsDecoded(L"btn_hover.png"));  // the other view still holds it

  // Drawing restores: the states and rectangles are what they were, the pictures decoded anew.
  Surface surface(610, 410);
  view->Render(surface.Dc());
  EXPECT_FALSE(view->PicturesReleased());
  EXPECT_TRUE(skin_->IsDecoded(L"bg.png"));
  EXPECT_PRED2(Near, surface.Pixel(110, 60), 0xFF2040C0u);
  EXPECT_PRED2(Near, surface.Pixel(200, 120), 0xFF00C000u);  // still hovered
  EXPECT_EQ(box->CurrentImage(), view->Image(L"check_off.png"));
  // After restoring, switching to another state still finds that state's picture, not only the one
  // that was shown.
  button->SwitchTo(kButtonNormal);
  EXPECT_EQ(button->CurrentImage(), view->Image(L"btn_normal.png"));

  // Destroyed views give everything back, whether released or not.
  other->ReleasePictures();
  other.reset();
  view.reset();
  for (const wchar_t* name : {L"bg.png", L"btn_normal.png", L"btn_hover.png", L"check_on.png", L"check_off.png"}) {
    // Prints the name's first character code in the failure message.
    EXPECT_FALSE(skin_->IsDecoded(name)) << static_cast<int>(name[0]);
  }
  EXPECT_TRUE(log_.Take().empty());
}

// An empty text with size 0, colour 0 and an unknown family still gets a font, a brush and a
// format. The fallbacks are a 10-pixel font and opaque black.
TEST_F(ViewTest, TextDefaultsFallbacksAndFormat) {
  BareView view(skin_.get());
  CTextResource* text = view.AddText(RECT{20, 360, 220, 380}, L"", 0, 0, L"No Such Family Anywhere");
  ASSERT_NE(text->Font(), nullptr);
  ASSERT_NE(text->Brush(), nullptr);
  ASSERT_NE(text->Format(), nullptr);
  float size = 0;
  Gdiplus::Unit unit = Gdiplus::UnitWorld;
  ARGB colour = 0;
  GdipGetFontSize(text->Font(), &size);
  GdipGetFontUnit(text->Font(), &unit);
  GdipGetSolidFillColor(text->Brush(), &colour);
  EXPECT_EQ(size, 10.0f);
  EXPECT_EQ(unit, Gdiplus::UnitPixel);
  EXPECT_EQ(colour, 0xFF000000u);

  INT flags = 0;
  Gdiplus::StringAlignment align = Gdiplus::StringAlignmentFar, lineAlign = Gdiplus::StringAlignmentFar;
  Gdiplus::StringTrimming trimming = Gdiplus::StringTrimmingNone;
  GdipGetStringFormatFlags(text->Format(), &flags);
  GdipGetStringFormatAlign(text->Format(), &align);
  GdipGetStringFormatLineAlign(text->Format(), &lineAlign);
  GdipGetStringFormatTrimming(text->Format(), &trimming);
  // 0x1000 is GDI+'s StringFormatFlagsNoWrap: one line, near-aligned, centred vertically, and cut
  // with an ellipsis.
  EXPECT_EQ(flags, 0x1000);
  EXPECT_EQ(align, Gdiplus::StringAlignmentNear);
  EXPECT_EQ(lineAlign, Gdiplus::StringAlignmentCenter);
  EXPECT_EQ(trimming, Gdiplus::StringTrimmingEllipsisCharacter);
  // The layout is the rectangle as x, y, width and height: 220 - 20 = 200 wide and 380 - 360 = 20
  // tall.
  const Gdiplus::RectF layout = text->Layout();
  EXPECT_EQ(layout.X, 20.0f);
  EXPECT_EQ(layout.Y, 360.0f);
  EXPECT_EQ(layout.Width, 200.0f);
  EXPECT_EQ(layout.Height, 20.0f);

  // SetText replaces the text, size, colour and family together, and the colour keeps its 0xFA
  // alpha exactly.
  text->SetText(L"x", 12, 0xFA4197FF, L"\u5b8b\u4f53");
  GdipGetFontSize(text->Font(), &size);
  GdipGetSolidFillColor(text->Brush(), &colour);
  EXPECT_EQ(text->Text(), L"x");
  EXPECT_EQ(size, 12.0f);
  EXPECT_EQ(colour, 0xFA4197FFu);
}

TEST_F(ViewTest, TextIsOneCentredLineCutAtItsRectangle) {
  BareView view(skin_.get());
  const std::wstring longText = L"Velmor \u5b89\u88c5 TalvoPDF \u8f6c\u6362\u5668 with a line far too long for its box";
  const RECT narrow{20, 100, 180, 130};
  view.AddText(narrow, longText, 12, 0xFF000000, L"\u5b8b\u4f53");
  const RECT wide{20, 200, 600, 230};
  view.AddText(wide, longText, 12, 0xFF000000, L"\u5b8b\u4f53");
  const RECT small{20, 300, 200, 330};
  view.AddText(small, L"Wg\u5b89", 0, 0, L"\u5b8b\u4f53");

  // The three texts sit in separate bands (y 90-140, 190-240 and 290-340), so InkBounds measures
  // each one alone.
  Surface surface(610, 410);
  view.Render(surface.Dc());
  const RECT cut = surface.InkBounds(RECT{0, 90, 610, 140});
  const RECT full = surface.InkBounds(RECT{0, 190, 610, 240});
  ASSERT_GT(cut.right, cut.left) << "no text was drawn";
  EXPECT_GE(cut.left, narrow.left);
  EXPECT_LE(cut.right, narrow.right);
  EXPECT_GT(cut.right, narrow.right - 20) << "the cut text should fill its box";
  EXPECT_GT(full.right, narrow.right + 100) << "the same text is far wider uncut";
  EXPECT_LE(cut.bottom - cut.top, 16) << "one line";
  // The gaps above and below the ink differ by at most 4 pixels, which keeps the line centred
  // vertically.
  EXPECT_LE(std::abs((cut.top - narrow.top) - (narrow.bottom - cut.bottom)), 4) << Show(cut);

  // Size 0 and colour 0: 10-pixel opaque black.
  const RECT defaults = surface.InkBounds(RECT{0, 290, 610, 340});
  ASSERT_GT(defaults.right, defaults.left);
  EXPECT_LE(defaults.bottom - defaults.top, 12) << Show(defaults);
  // Anti-aliased ink: black everywhere, and as strong as a small glyph's stems get only when the
  // brush itself is opaque.
  uint32_t strongest = 0;
  bool allBlack = true;
  for (int y = defaults.top; y < defaults.bottom; ++y) {
    for (int x = defaults.left; x < defaults.right; ++x) {
      strongest = std::max(strongest, surface.Pixel(x, y) >> 24);
      allBlack &= (surface.Pixel(x, y) & 0xFFFFFF) == 0;
    }
  }
  EXPECT_TRUE(allBlack);
  EXPECT_GE(strongest, 0xC0u);
}

namespace {

// Takes the thread's own messages (a view without a window posts its clicks there).
std::vector<std::pair<WPARAM, LPARAM>> TakeElementClicks() {
  std::vector<std::pair<WPARAM, LPARAM>> clicks;
  MSG message;
  // A window argument of -1 limits PeekMessage to messages posted to the thread with no window.
  // PM_REMOVE drains them, so each call returns only the clicks posted since the last one.
  while (::PeekMessageW(&message, reinterpret_cast<HWND>(-1), UM_ELEMENT_CLICK, UM_ELEMENT_CLICK, PM_REMOVE)) {
    clicks.emplace_back(message.wParam, message.lParam);
  }
  return clicks;
}

// Lets a test choose the escape target and write focusIndex_ directly. At -1, ActivateEscape
// returns false, as the test below shows.
class KeyView : public BareView {
 public:
  using BareView::BareView;
  int escape = -1;
  using IBaseView::focusIndex_;

 protected:
  int EscapeTarget() const override { return escape; }
};

}  // namespace

// Focus order sorts by rows, then left to right, and tops a few pixels apart share a row. That is
// why 3 (top 12) comes before 1 (top 10), and 2 before 6. The background, the checkbox and the
// disabled button are left out.
TEST_F(ViewTest, TabVisitsTheClickableElementsInReadingOrderAndWraps) {
  KeyView view(skin_.get());
  view.AddImage(0, 0, L"bg.png");                               // 0: background, never focused
  AddFullButton(view, 300, 10);                                 // 1: top row, right
  AddFullButton(view, 20, 200);                                 // 2: bottom row, left
  AddFullButton(view, 10, 12);                                  // 3: top row, left, a little lower
  view.AddCheckbox(200, 205, L"check_on.png", L"check_off.png");  // 4: a checkbox is not clickable here
  AddFullButton(view, 150, 100)->SwitchTo(kButtonDisabled);     // 5: disabled: passed by
  AddFullButton(view, 250, 198);                                // 6: bottom row, right, a little higher
  EXPECT_EQ(view.FocusOrder(), (std::vector<int>{3, 1, 2, 6}));
  EXPECT_FALSE(view.FocusRingShown());

  std::vector<int> forward, backward;
  // Starting with nothing focused, forward gives 3, 1, 2, 6 and wraps back to 3. Backward from 3
  // then gives 6, 2, 1, 3 and wraps to 6.
  for (int i = 0; i < 5; ++i) {
    view.MoveFocus(true);
    forward.push_back(view.FocusIndex());
  }
  EXPECT_EQ(forward, (std::vector<int>{3, 1, 2, 6, 3}));
  for (int i = 0; i < 5; ++i) {
    view.MoveFocus(false);
    backward.push_back(view.FocusIndex());
  }
  EXPECT_EQ(backward, (std::vector<int>{6, 2, 1, 3, 6}));
  EXPECT_TRUE(view.FocusRingShown());
}

TEST_F(ViewTest, EnterSpaceAndEscapeClickAsTheMouseDoes) {
  KeyView view(skin_.get());
  view.AddImage(0, 0, L"bg.png");
  AddFullButton(view, 100, 50);                                 // 1: 100..180 x 50..80
  AddFullButton(view, 200, 50)->SwitchTo(kButtonDisabled);      // 2
  TakeElementClicks();

  // Nothing focused: nothing happens.
  EXPECT_FALSE(view.ActivateFocused());
  EXPECT_TRUE(TakeElementClicks().empty());
  // The focused button shows its press image and posts the click a button-up over its centre
  // would post.
  // A disabled one posts nothing.
  view.focusIndex_ = 2;
  EXPECT_FALSE(view.ActivateFocused());
  EXPECT_TRUE(TakeElementClicks().empty());
  view.focusIndex_ = 1;
  EXPECT_TRUE(view.ActivateFocused());
  EXPECT_EQ(view.ButtonAt(1)->State(), kButtonClick);
  // wParam is the element id and lParam the button's centre: (100+180)/2 = 140 and (50+80)/2 = 65.
  EXPECT_EQ(TakeElementClicks(), (std::vector<std::pair<WPARAM, LPARAM>>{{1, MAKELPARAM(140, 65)}}));
  // Escape clicks the view's close or cancel element, if it has one.
  EXPECT_FALSE(view.ActivateEscape());
  view.escape = 1;
  EXPECT_TRUE(view.ActivateEscape());
  EXPECT_EQ(TakeElementClicks(), (std::vector<std::pair<WPARAM, LPARAM>>{{1, MAKELPARAM(140, 65)}}));
}

TEST_F(ViewTest, TheFocusRingIsDrawnOnlyOnceTheKeyboardWasUsed) {
  KeyView view(skin_.get());
  AddFullButton(view, 20, 20);  // 0 stands in for the background
  AddFullButton(view, 100, 50);  // 1: 100..180 x 50..80
  Surface surface(400, 300);
  // Focus set without the keyboard: the ring must stay hidden.
  view.focusIndex_ = 1;
  view.Render(surface.Dc());
  // Just outside the button, where the ring runs.
  EXPECT_EQ(surface.Pixel(97, 65) >> 24, 0u);
  // Forward and back, with only button 1 in the focus order, lands on 1 again and shows the ring.
  view.MoveFocus(true);
  view.MoveFocus(false);  // back on 1, ring shown
  ASSERT_EQ(view.FocusIndex(), 1);
  Surface again(400, 300);
  view.Render(again.Dc());
  EXPECT_GT(again.Pixel(97, 65) >> 24, 200u);
  // 140,83 is 3 pixels below the bottom edge at 80 and carries the ring, while 140,90 is 10 below
  // and stays clear.
  EXPECT_GT(again.Pixel(140, 83) >> 24, 200u);
  EXPECT_EQ(again.Pixel(140, 90) >> 24, 0u);
}

TEST(HighDpi, WindowSizeAndSkinSetFollowTheScale) {
  struct Case {
    UINT dpi;
    LONG width, height;
  };
  // The 610x410 window is scaled by dpi/96, with halves rounded up: at 120, 762.5 and 512.5 give
  // 763 and 513.
  for (const Case& c : {Case{96, 610, 410}, Case{120, 763, 513}, Case{144, 915, 615}, Case{192, 1220, 820}}) {
    const SIZE size = WindowSizeForDpi(c.dpi);
    EXPECT_EQ(size.cx, c.width) << c.dpi;
    EXPECT_EQ(size.cy, c.height) << c.dpi;
  }
  using Set = IBaseView::SkinSet;
  struct SetCase {
    float scale;
    Set set;
  };
  // Below 1.25 stays 1x, 1.25 and 1.5 take 1.5x, and 1.75 and above take 2x.
  for (const SetCase& c : {SetCase{1.0f, Set::k1x}, SetCase{1.24f, Set::k1x}, SetCase{1.25f, Set::k1_5x},
                           SetCase{1.5f, Set::k1_5x}, SetCase{1.75f, Set::k2x}, SetCase{3.0f, Set::k2x}}) {
    EXPECT_EQ(IBaseView::SkinSetForScale(c.scale), c.set) << c.scale;
  }
  // The set suffix goes before the extension, and the 1x name is left as it is.
  EXPECT_EQ(SkinSetName(L"main_bg.png", Set::k2x), L"main_bg@2x.png");
  EXPECT_EQ(SkinSetName(L"main_bg.png", Set::k1_5x), L"main_bg@1.5x.png");
  EXPECT_EQ(SkinSetName(L"main_bg.png", Set::k1x), L"main_bg.png");
  const POINT at = FirstWindowPosition(nullptr, WindowSizeForDpi(144));
  EXPECT_EQ(at.x, 0);
  const RECT work{0, 0, 1920, 1040};
  // With a window 915 wide at 144 dpi: 1920/2 - 915/2 = 960 - 457, using integer halves.
  EXPECT_EQ(FirstWindowPosition(&work, WindowSizeForDpi(144)).x, 960 - 457);
}
