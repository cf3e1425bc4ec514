"""Where the program puts each picture, for the previews: one list of layers per scene.

A layer is (file name, left, top), (file name, left, top, width) for the stretched progress
fill, or ("text", left, top, right, bottom, size, colour, text) for a line the program draws
itself (vertically centred in its rectangle, as the program does).
"""

BLUE = "#4197FF"
BLACK = "#000000"
RED = "#B01B1B"

CLOSE = ("global_btn_close_normal.png", 577, 21)


def begin(ticked=True, install="normal", custom="normal", user="normal"):
    if not ticked:
        install = custom = "disable"
    layers = [
        ("main_bg.png", 0, 0),
        CLOSE,
        ("main_btn_install_%s.png" % install, 223, 250),
        ("main_word_custom_%s.png" % custom, 497, 365),
        ("main_checkbox_%s.png" % ("select" if ticked else "deselect"), 25, 359),
        ("main_word_user_%s.png" % user, 155, 361),
        ("main_word_read.png", 51, 361),
    ]
    if not ticked:
        layers.append(("main_word_error.png", 242, 363))
    return layers


def custom(enough=True, experience=True, path="C:\\Program Files (x86)\\Velmor\\TalvoPDF转换器",
           required="86.4 MB", free="37.2 GB", browse="normal"):
    layers = [
        ("custom_bg.png", 0, 0),
        ("custom_word_title.png", 55, 65),
        ("custom_btn_back_normal.png", 21, 21),
        ("custom_btn_browse_%s.png" % browse, 465, 143),
        ("custom_btn_install_%s.png" % ("normal" if enough else "disable"), 223, 271),
        ("custom_input_path.png", 55, 143),
        CLOSE,
        ("text", 63, 152, 455, 169, 12, BLACK, path),
        ("custom_word_path.png", 55, 115),
        ("custom_word_required.png", 55, 184),
        ("custom_word_available.png", 168, 184),
        ("text", 113, 184, 166, 196, 12, BLUE, required),
        ("text", 226, 184, 278, 196, 12, BLUE if enough else RED, free),
    ]
    if not enough:
        layers.append(("custom_word_error.png", 276, 183))
    layers += [
        ("custom_word_experience.png", 139, 218),
        ("custom_checkbox_%s.png" % ("select" if experience else "deselect"), 121, 218),
        ("custom_word_other.png", 55, 218),
    ]
    return layers


def progress(percent, hide="normal"):
    return [
        ("loading_bg.png", 0, 0),
        ("loading_loadingbar_normal.png", 57, 271),
        ("loading_word_hide_%s.png" % hide, 529, 361),
        ("loading_word_schedule.png", 215, 291),
        ("text", 369, 293, 405, 307, 14, BLUE, "%d%%" % percent),
        ("loading_loadingbar_active.png", 57, 271, 5 * percent),
        ("loading_loadingbar_mask.png", 53, 271),
    ]


def finished(button="normal"):
    return [
        ("success_bg.png", 0, 0),
        CLOSE,
        ("success_btn_experience_%s.png" % button, 223, 255),
    ]


def dialog(bg, word, left, right, word_top=155, hover=None):
    """One of the four dialogs; `hover` names the button ("left" or "right") under the mouse."""
    return [
        (bg, 0, 0),
        (word, 185, word_top),
        ("%s_%s.png" % (left, "hover" if hover == "left" else "normal"), 195, 275),
        ("%s_%s.png" % (right, "hover" if hover == "right" else "normal"), 335, 275),
    ]


def already_installed():
    return [
        ("reminder_bg.png", 69, 84),
        ("inquire_word_repeat.png", 185, 155),
        ("open_btn_install_normal.png", 195, 275),
        ("install_btn_install_normal.png", 335, 275),
        ("global_btn_close_normal.png", 510, 99),
    ]


# Each scene is drawn over the layers of the scene it covers (a dialog lies over its page).
SCENES = [
    ("1_begin", [begin()]),
    ("1_begin_unticked", [begin(ticked=False)]),
    ("1_begin_hover", [begin(install="hover", user="hover")]),
    ("1_begin_pressed", [begin(install="click", custom="hover")]),
    ("2_custom", [custom()]),
    ("2_custom_no_space", [custom(enough=False, experience=False, path="D:\\Velmor\\TalvoPDF转换器",
                                  free="52.0 MB", browse="hover")]),
    ("3_progress_45", [progress(45)]),
    ("3_progress_93", [progress(93, hide="hover")]),
    ("4_finished", [finished()]),
    ("4_finished_hover", [finished("hover")]),
    ("5_close_confirm", [begin(), dialog("inquire_bg.png", "inquire_word_close.png",
                                         "inquire_btn_yes", "inquire_btn_cancel", hover="left")]),
    ("6_network_error", [progress(37), dialog("error_bg.png", "error_word_check.png",
                                              "error_btn_immediately", "error_btn_later")]),
    ("7_download_reminder", [progress(12), dialog("error_bg.png", "error_word_download.png",
                                                  "error_btn_yes", "error_btn_cancel", hover="right")]),
    ("8_install_reminder", [progress(99), dialog("error_bg.png", "error_word_install.png",
                                                 "error_btn_yes", "error_btn_cancel", word_top=149)]),
    ("9_already_installed", [already_installed()]),
]
