"""Every picture of the skin: its file name, its size, and how it is drawn.

The window is 610 x 410; pages put their buttons and labels at fixed places, so backgrounds
leave those places free and the program's own texts (path, sizes, percentage) land on plain
areas. Coordinates below are in the picture's own pixels.
"""

from draw import (BODY, DANGER, DANGER_PRESS, FAINT, INK, MUTED, PRIMARY, PRIMARY_DEEP,
                  PRIMARY_HOVER, PRIMARY_PRESS, SUCCESS, WARNING, Canvas, alert_badge, check_mark,
                  chevron, clip_rect, fmt, folder_glyph, linear, question_badge, rect, shadow,
                  success_badge)

PRODUCT = "TalvoPDF转换器"
SLOGAN = "PDF 与 Word、Excel、PPT、图片一键互转"

# The visible panel inside the 610 x 410 window; the margin holds its shadow.
PANEL = (8, 8, 594, 394)
PANEL_RADIUS = 12
FOOTER_TOP = 344

# The dialog card, in the coordinates of the 474 x 254 already-installed panel, which the
# window places at (69, 84); the full-window dialogs draw the same card at that offset.
REMINDER_AT = (69, 84)
CARD = (8, 5, 458, 240)
CARD_RADIUS = 12

STATES = ("normal", "hover", "click", "disable")


# ---------------------------------------------------------------- page backgrounds

def panel(c, tint_height=250):
    x, y, w, h = PANEL
    shadow(c, x + 2, y + 4, w - 4, h - 4, PANEL_RADIUS, 4, 0.28)
    c.add(rect(x, y, w, h, PANEL_RADIUS, "#FFFFFF"))
    clip = clip_rect(c, x, y, w, h, PANEL_RADIUS)
    fill = linear(c, [(0, "#DCEBFF"), (0.55, "#EEF5FF"), (1, "#FFFFFF")])
    c.add('<g %s>' % clip)
    c.add(rect(x, y, w, tint_height, 0, fill))
    c.add('</g>')
    return clip


def footer(c, clip):
    x, _, w, h = PANEL
    c.add('<g %s>' % clip)
    c.add(rect(x, FOOTER_TOP, w, PANEL[1] + h - FOOTER_TOP, 0, "#F7F9FC"))
    c.add(rect(x, FOOTER_TOP, w, 1, 0, "#EDF0F5"))
    c.add('</g>')


def hero(c, cx, cy, finished=False):
    """The product picture: a PDF page turning into Word, Excel, PowerPoint and image files.

    Flat shapes on whole pixels: crisp, and they cost little in the archive."""
    c.add('<ellipse cx="%s" cy="%s" rx="148" ry="66" fill="#E1EDFF"/>' % (fmt(cx), fmt(cy + 6)))
    c.add('<ellipse cx="%s" cy="%s" rx="112" ry="48" fill="#D3E5FF"/>' % (fmt(cx), fmt(cy + 8)))
    for dx, dy, r, colour in ((-150, -34, 4, "#9CC8FF"), (140, -50, 3.5, "#FFC46B"),
                              (150, 30, 4.5, "#8EDDB8"), (-138, 44, 3, "#C2ADFF"),
                              (-38, -60, 2.5, "#FF9F94")):
        c.add('<circle cx="%s" cy="%s" r="%s" fill="%s"/>' % (fmt(cx + dx), fmt(cy + dy), fmt(r), colour))

    # The PDF page, with a flat offset shadow.
    px, py = cx - 70, cy
    page = ('M%d,%d h56 l20,20 v70 a6,6 0 0 1 -6,6 h-64 a6,6 0 0 1 -6,-6 v-84 a6,6 0 0 1 6,-6 Z')
    c.add('<path d="%s" fill="#BCD5F7"/>' % (page % (px - 32 + 5, py - 48 + 5)))
    c.add('<path d="%s" fill="#FFFFFF"/>' % (page % (px - 32, py - 48)))
    c.add('<path d="M%d,%d v14 a6,6 0 0 0 6,6 h14 Z" fill="#CFE0F7"/>' % (px + 24, py - 48))
    for i, width in enumerate((44, 56, 36)):
        c.add(rect(px - 26, py - 32 + 10 * i, width, 4, 2, "#E2E9F3"))
    c.add(rect(px - 26, py + 38, 32, 4, 2, "#E2E9F3"))
    c.add(rect(px - 50, py + 6, 62, 26, 6, "#F0483A"))
    c.text(px - 19, py + 19, "PDF", 15, "#FFFFFF", weight="bold", anchor="middle", spacing=0.5)

    # The turn: a round badge with two opposed arrows.
    c.add('<circle cx="%s" cy="%s" r="17" fill="%s"/>' % (fmt(cx), fmt(cy), PRIMARY))
    arrows = ('M{a},{t} H{b} M{b1},{t1} L{b},{t} L{b1},{t2} '
              'M{b},{u} H{a} M{a1},{u1} L{a},{u} L{a1},{u2}').format(
        a=cx - 7, b=cx + 7, b1=cx + 3, a1=cx - 3, t=cy - 4, t1=cy - 8, t2=cy, u=cy + 4, u1=cy, u2=cy + 8)
    c.add('<path d="%s" stroke="#FFFFFF" stroke-width="2.2" stroke-linecap="round" '
          'stroke-linejoin="round" fill="none"/>' % arrows)

    # What it turns into.
    tiles = (("W", "#2F6FE4"), ("X", "#17A862"), ("P", "#F07332"), ("", "#8A5CF0"))
    for i, (letter, colour) in enumerate(tiles):
        tx = cx + 34 + (i % 2) * 46
        ty = cy - 42 + (i // 2) * 46
        c.add(rect(tx, ty, 38, 38, 9, colour))
        if letter:
            c.text(tx + 19, ty + 19, letter, 19, "#FFFFFF", weight="bold", anchor="middle")
        else:
            c.add('<circle cx="%s" cy="%s" r="3.5" fill="#FFFFFF"/>' % (fmt(tx + 26), fmt(ty + 12)))
            c.add('<path d="M%d,%d L%d,%d L%d,%d L%d,%d L%d,%d Z" fill="#FFFFFF"/>' % (
                tx + 7, ty + 30, tx + 15, ty + 18, tx + 21, ty + 25, tx + 25, ty + 21, tx + 31, ty + 30))

    if finished:
        c.add(success_badge(px + 30, py + 40, 13, SUCCESS, ring="#FFFFFF"))


def title_block(c, subtitle, subtitle_colour=MUTED):
    c.text(305, 189, PRODUCT, 28, INK, weight="bold", anchor="middle", spacing=0.5)
    if subtitle:
        c.text(305, 223, subtitle, 13, subtitle_colour, anchor="middle")


def main_bg():
    c = Canvas(610, 410)
    clip = panel(c)
    hero(c, 305, 108)
    title_block(c, SLOGAN)
    footer(c, clip)
    return c


def loading_bg():
    c = Canvas(610, 410)
    clip = panel(c)
    hero(c, 305, 108)
    title_block(c, SLOGAN)
    footer(c, clip)
    c.add(alert_badge(33, 368, 6, "#A9C9F5"))
    c.text(45, 368, "点击“后台安装”可隐藏窗口，不影响其他工作", 12, MUTED)
    return c


def success_bg():
    c = Canvas(610, 410)
    panel(c)
    hero(c, 305, 108, finished=True)
    c.text(305, 189, PRODUCT, 28, INK, weight="bold", anchor="middle", spacing=0.5)
    line = "安装完成，开始高效转换吧！"
    width = 13 * len(line)
    left = 305 - (width + 20) / 2
    c.add(success_badge(left + 7, 223, 7, SUCCESS))
    c.text(left + 20, 223, line, 13, BODY)
    c.text(305, 362, "PDF转Word  ·  PDF转Excel  ·  PDF转PPT  ·  PDF转图片", 12, "#A3ACB9", anchor="middle")
    return c


def custom_bg():
    c = Canvas(610, 410)
    clip = panel(c, tint_height=170)
    # A folder taking in the PDF page: where the product goes.
    c.add('<ellipse cx="500" cy="124" rx="50" ry="4" fill="#DCE8F8"/>')
    c.add('<path d="M452,58 a6,6 0 0 1 6,-6 h26 l8,8 h50 a6,6 0 0 1 6,6 v56 h-96 Z" fill="#7DB6FF"/>')
    c.add('<path d="M470,44 a4,4 0 0 1 4,-4 h36 l14,14 v50 h-54 Z" fill="#FFFFFF"/>')
    c.add('<path d="M510,40 v10 a4,4 0 0 0 4,4 h10 Z" fill="#CFE0F7"/>')
    for i, width in enumerate((26, 36, 30)):
        c.add(rect(478, 50 + 8 * i, width, 3, 1.5, "#E2E9F3"))
    c.add('<path d="M452,76 h96 v40 a6,6 0 0 1 -6,6 h-84 a6,6 0 0 1 -6,-6 Z" fill="#A9D0FF"/>')
    c.add(rect(466, 88, 34, 16, 4, "#F0483A"))
    c.text(483, 96, "PDF", 10, "#FFFFFF", weight="bold", anchor="middle")
    c.add(success_badge(544, 118, 9, SUCCESS, ring="#FFFFFF"))
    # A hairline sets the options apart from the action.
    c.add(rect(55, 250, 490, 1, 0, "#EEF1F5"))
    footer(c, clip)
    c.add(alert_badge(33, 368, 6, "#A9C9F5"))
    c.text(45, 368, "建议安装在系统盘以外的磁盘，为系统盘节省空间", 12, MUTED)
    return c


def dialog_card(c, ox, oy, badge, title="温馨提示"):
    """Header with the title, the message beside a badge, and a band for the two buttons."""
    x, y, w, h = CARD
    shadow(c, ox + x + 3, oy + y + 6, w - 6, h - 4, CARD_RADIUS, 5, 0.32)
    c.add(rect(ox + x, oy + y, w, h, CARD_RADIUS, "#FFFFFF"))
    clip = clip_rect(c, ox + x, oy + y, w, h, CARD_RADIUS)
    c.add('<g %s>' % clip)
    c.add(rect(ox + x, oy + y, w, 44, 0, linear(c, [(0, "#E4EFFF"), (1, "#FFFFFF")])))
    band = 166  # the buttons sit at window y 275..305
    c.add(rect(ox + x, oy + band, w, y + h - band, 0, "#F6F8FB"))
    c.add(rect(ox + x, oy + band, w, 1, 0, "#EDF0F5"))
    c.add('</g>')
    c.add(rect(ox + x + 22, oy + y + 13, 4, 14, 2, PRIMARY))
    c.text(ox + x + 33, oy + y + 20, title, 14, INK, weight="bold")
    # The badge sits left of the message, level with its first line (window y 173).
    c.add(badge(ox + 84, oy + 89))


def dialog_bg(badge):
    c = Canvas(610, 410)
    x, y, w, h = PANEL
    # The main window lies right under the dialog: dim it rather than hide it.
    c.add(rect(x, y, w, h, PANEL_RADIUS, "#0E1A2E", 'opacity="0.45"'))
    dialog_card(c, REMINDER_AT[0], REMINDER_AT[1], badge)
    return c


def inquire_bg():
    return dialog_bg(lambda cx, cy: question_badge(cx, cy, 18, PRIMARY))


def error_bg():
    return dialog_bg(lambda cx, cy: alert_badge(cx, cy, 18, WARNING))


def reminder_bg():
    c = Canvas(474, 254)
    dialog_card(c, 0, 0, lambda cx, cy: success_badge(cx, cy, 18, SUCCESS))
    return c


# ---------------------------------------------------------------- buttons

def big_button(label, state):
    """The large call to action (164 x 46): a pill with a soft coloured shadow."""
    c = Canvas(164, 46)
    bx, by, bw, bh = 4, 2, 156, 38
    if state == "disable":
        c.add(rect(bx, by, bw, bh, bh / 2, "#C9D1DC"))
        c.text(82, by + bh / 2, label, 17, "#FFFFFF", weight="bold", anchor="middle", spacing=2)
        return c
    # Vertical gradients only: every row is one colour, which keeps the files small.
    top, bottom, glow, lift = {
        "normal": ("#5AA8FF", "#3A88F5", 0.4, 0),
        "hover": ("#74B7FF", "#4F99FA", 0.5, 0),
        "click": ("#3A86EE", "#2C72DE", 0.2, 1),
    }[state]
    shadow(c, bx + 12, by + 6 + lift, bw - 24, bh - 6, (bh - 6) / 2, 3, glow, colour="#2A7EE6")
    c.add(rect(bx, by + lift, bw, bh, bh / 2, linear(c, [(0, top), (1, bottom)])))
    c.text(82, by + lift + bh / 2, label, 17, "#FFFFFF", weight="bold", anchor="middle", spacing=2)
    return c


def small_button(label, primary, state, icon=None, radius=15):
    """Dialog and browse buttons (80 x 30): filled for the suggested action, outlined otherwise."""
    c = Canvas(80, 30)
    if primary:
        fill = {"normal": PRIMARY, "hover": PRIMARY_HOVER, "click": PRIMARY_PRESS}[state]
        c.add(rect(0, 0, 80, 30, radius, fill))
        ink = "#FFFFFF"
    else:
        fill, edge, ink = {
            "normal": ("#FFFFFF", "#CDD5E0", BODY),
            "hover": ("#F1F7FF", PRIMARY, PRIMARY),
            "click": ("#E1EDFF", PRIMARY_PRESS, PRIMARY_PRESS),
        }[state]
        c.add(rect(0.5, 0.5, 79, 29, radius - 0.5, fill, 'stroke="%s" stroke-width="1"' % edge))
    size = 14
    width = size * len(label)
    if icon:
        left = 40 - (width + 20) / 2
        c.add(icon(left, 9.5, 15, 12, ink))
        c.text(left + 20, 15, label, size, ink)
    else:
        c.text(40, 15, label, size, ink, anchor="middle")
    return c


def close_button(state):
    c = Canvas(12, 12)
    colour, width = {"normal": ("#8F99A8", 1.6), "hover": (DANGER, 1.9), "click": (DANGER_PRESS, 1.9)}[state]
    c.add('<path d="M1.5,1.5 L10.5,10.5 M10.5,1.5 L1.5,10.5" stroke="%s" stroke-width="%s" '
          'stroke-linecap="round"/>' % (colour, fmt(width)))
    return c


def checkbox(size, selected):
    c = Canvas(size, size)
    r = size * 0.25
    if selected:
        c.add(rect(0, 0, size, size, r, PRIMARY))
        c.add(check_mark(size / 2, size / 2, size * 0.62, "#FFFFFF", size * 0.11))
    else:
        c.add(rect(0.6, 0.6, size - 1.2, size - 1.2, r - 0.6, "#FFFFFF", 'stroke="#AEB8C6" stroke-width="1.2"'))
    return c


LINK_INK = {"normal": BODY, "hover": PRIMARY, "click": PRIMARY_PRESS, "disable": FAINT}


def text_link(width, height, label, size, state, align="start", arrow=None, ink=None, underline=False):
    """A link made of text: colour tells the state, hover also underlines it."""
    c = Canvas(width, height)
    colour = (ink or LINK_INK)[state]
    middle = height / 2
    text_width = size * len(label)
    arrow_room = 9 if arrow else 0
    if align == "end":
        left = width - 1 - text_width - arrow_room
    else:
        left = 0 if arrow != "left" else arrow_room
    if arrow == "left":
        c.add(chevron(1, middle - 4, 4.5, 8, colour, 1.6, pointing="left"))
        left = arrow_room
    c.text(left, middle, label, size, colour)
    if arrow == "right":
        c.add(chevron(left + text_width + 4, middle - 3.5, 4, 7, colour, 1.5))
    if underline and state in ("hover", "click"):
        c.add(rect(left, middle + 0.5 * size + 0.5, text_width, 1, 0, colour))
    return c


def agreement_link(state):
    """The 《用户协议》 link; the brackets stay plain and only the title is underlined on hover."""
    c = Canvas(84, 17)
    colour = {"normal": PRIMARY, "hover": PRIMARY_HOVER, "click": PRIMARY_PRESS}[state]
    middle = 7.5  # level with the read line next to it, whose picture is 2 px lower
    c.text(0, middle, "《用户协议》", 14, colour)
    if state != "normal":
        c.add(rect(14, middle + 8, 56, 1, 0, colour))
    return c


# ---------------------------------------------------------------- labels and messages

def label(width, height, text, size, colour=BODY, align="start", weight="normal"):
    c = Canvas(width, height)
    x = {"start": 0, "middle": width / 2, "end": width}[align]
    c.text(x, height / 2, text, size, colour, weight=weight, anchor=align)
    return c


def warning_line(width, height, text, inset=0):
    """A red notice with its badge: shown while something blocks going on."""
    c = Canvas(width, height)
    middle = height / 2
    c.add(alert_badge(inset + 6, middle, 6, DANGER))
    c.text(inset + 16, middle, text, 12, DANGER)
    return c


def message(width, height, lines, first_middle):
    """Dialog message in strong lines; the first one level with the badge beside it."""
    c = Canvas(width, height)
    for i, line in enumerate(lines):
        c.text(0, first_middle + 24 * i, line, 16, INK)
    return c


def progress_track():
    c = Canvas(500, 8)
    c.add(rect(0, 0, 500, 8, 4, "#E4ECF7"))
    return c


def progress_fill():
    # The program stretches this picture over the done part, so the gradient always runs from
    # the start to the current end.
    c = Canvas(500, 8)
    c.add(rect(0, 0, 500, 8, 4, linear(c, [(0, "#7CC0FF"), (1, PRIMARY_DEEP)], x2=1, y2=0)))
    return c


def progress_cap():
    # Drawn over the start of the bar, half of it left of the bar: a round start in the
    # fill's first colour, visible from 0 %.
    c = Canvas(8, 8)
    c.add('<circle cx="4" cy="4" r="4" fill="#7CC0FF"/>')
    return c


# ---------------------------------------------------------------- the catalogue

def _button_states(stem, states, build):
    return [("%s_%s.png" % (stem, s), (lambda s=s: build(s))) for s in states]


def catalogue():
    """(file name, builder) for every picture; the builder returns a Canvas of the exact size."""
    three = STATES[:3]
    items = [
        ("main_bg.png", main_bg),
        ("main_checkbox_select.png", lambda: checkbox(20, True)),
        ("main_checkbox_deselect.png", lambda: checkbox(20, False)),
        ("main_word_error.png", lambda: warning_line(184, 14, "请先阅读并同意用户协议")),
        ("main_word_read.png", lambda: label(98, 15, "我已阅读并同意", 14, BODY)),
        ("custom_bg.png", custom_bg),
        ("custom_checkbox_select.png", lambda: checkbox(16, True)),
        ("custom_checkbox_deselect.png", lambda: checkbox(16, False)),
        ("custom_input_path.png", lambda: input_field(400, 30)),
        ("custom_word_available.png", lambda: label(55, 13, "可用空间：", 11, BODY)),
        ("custom_word_error.png", lambda: warning_line(244, 14, "磁盘空间不足，请更换安装路径", inset=6)),
        ("custom_word_experience.png", lambda: label(155, 13, "加入用户体验改进计划", 12, BODY)),
        ("custom_word_other.png", lambda: label(55, 12, "其他选项：", 11, BODY)),
        ("custom_word_path.png", lambda: label(64, 15, "安装路径：", 13, INK)),
        ("custom_word_required.png", lambda: label(55, 13, "所需空间：", 11, BODY)),
        ("custom_word_title.png", lambda: label(118, 25, "自定义安装", 22, INK, weight="bold")),
        ("loading_bg.png", loading_bg),
        ("loading_loadingbar_active.png", progress_fill),
        ("loading_loadingbar_normal.png", progress_track),
        ("loading_loadingbar_mask.png", progress_cap),
        ("loading_word_schedule.png", lambda: label(148, 15, "请稍候，安装进度：", 14, BODY, align="end")),
        ("success_bg.png", success_bg),
        ("error_bg.png", error_bg),
        # Message pictures sit at window y 155 (149 for the install one); their first line is
        # centred on window y 173, where the dialog background has its badge.
        ("error_word_check.png", lambda: message(265, 41, ["网络异常，请检查网络后重试"], 18)),
        ("error_word_download.png", lambda: message(336, 41, ["下载失败，是否前往官网下载？"], 18)),
        ("error_word_install.png", lambda: message(329, 65, ["安装失败，是否手动运行安装程序？"], 24)),
        ("inquire_bg.png", inquire_bg),
        ("inquire_word_close.png", lambda: message(265, 41, ["确定要退出安装吗？"], 18)),
        ("inquire_word_repeat.png", lambda: message(278, 65, ["检测到已安装最新版本，", "是否直接打开？"], 18)),
        ("reminder_bg.png", reminder_bg),
    ]
    items += _button_states("main_btn_install", STATES, lambda s: big_button("立即安装", s))
    items += _button_states("main_word_custom", STATES,
                            lambda s: text_link(87, 15, "自定义安装", 14, s, align="end", arrow="right"))
    items += _button_states("main_word_user", three, agreement_link)
    items += _button_states("custom_btn_back", three,
                            lambda s: text_link(36, 15, "返回", 13, s, arrow="left"))
    items += _button_states("custom_btn_browse", three,
                            lambda s: small_button("浏览", False, s, icon=folder_glyph, radius=6))
    items += _button_states("custom_btn_install", STATES, lambda s: big_button("立即安装", s))
    items += _button_states("loading_word_hide", three,
                            lambda s: text_link(55, 14, "后台安装", 13, s, align="end", underline=True))
    items += _button_states("success_btn_experience", three, lambda s: big_button("立即体验", s))
    items += _button_states("error_btn_immediately", three, lambda s: small_button("立即重试", True, s))
    items += _button_states("error_btn_later", three, lambda s: small_button("稍后再试", False, s))
    items += _button_states("error_btn_yes", three, lambda s: small_button("确定", True, s))
    items += _button_states("error_btn_cancel", three, lambda s: small_button("取消", False, s))
    # Leaving is the button to think twice about: the outlined one; staying is suggested.
    items += _button_states("inquire_btn_yes", three, lambda s: small_button("退出", False, s))
    items += _button_states("inquire_btn_cancel", three, lambda s: small_button("取消", True, s))
    items += _button_states("open_btn_install", three, lambda s: small_button("打开软件", True, s))
    items += _button_states("install_btn_install", three, lambda s: small_button("重新安装", False, s))
    items += _button_states("global_btn_close", three, close_button)
    return sorted(items)


def input_field(width, height):
    c = Canvas(width, height)
    c.add(rect(0.5, 0.5, width - 1, height - 1, 6, "#FFFFFF", 'stroke="#CFD7E2" stroke-width="1"'))
    # A hint of depth along the top edge, kept clear of the text line.
    c.add(rect(2, 1.5, width - 4, 1, 0, "#EEF2F7"))
    return c
