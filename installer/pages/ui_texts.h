// The Chinese texts the user sees outside the skin images, each with its meaning.
#pragma once

// "SimSun", the font of every text element.
constexpr wchar_t kSongTi[] = L"\u5b8b\u4f53";
// "Error" (message box title).
constexpr wchar_t kTextError[] = L"\u9519\u8bef";
// "Failed to load a component the software needs to run."
constexpr wchar_t kTextComponentsFailed[] =
    L"\u8f6f\u4ef6\u52a0\u8f7d\u5fc5\u8981\u8fd0\u884c\u7ec4\u5efa\u5931\u8d25";
// "Not enough disk space: the software cache cannot be created."
constexpr wchar_t kTextNoSpaceForCache[] =
    L"\u78c1\u76d8\u7a7a\u95f4\u4e0d\u8db3\uff0c\u65e0\u6cd5\u521b\u5efa\u8f6f\u4ef6\u7f13\u5b58";
// "Not enough disk space on the installation path."
constexpr wchar_t kTextNoSpaceForInstall[] = L"\u8f6f\u4ef6\u5b89\u88c5\u8def\u5f84\u7684\u78c1\u76d8\u7a7a\u95f4\u4e0d\u8db3";
// "Path error" (message box title).
constexpr wchar_t kTextPathError[] = L"\u8def\u5f84\u9519\u8bef";
// "Choose the installation path:" (folder browser title).
constexpr wchar_t kTextChooseFolder[] = L"\u5b89\u88c5\u8def\u5f84\u9009\u62e9\uff1a";
// "Please choose a valid installation path!"
constexpr wchar_t kTextChooseValidFolder[] = L"\u8bf7\u9009\u62e9\u6b63\u786e\u7684\u5b89\u88c5\u8def\u5f84\uff01";
// "Wrong path chosen" (message box title).
constexpr wchar_t kTextFolderChoiceError[] = L"\u8def\u5f84\u9009\u62e9\u9519\u8bef";
// "Morvane software is minimised; click to bring it back." (notification-area tip)
constexpr wchar_t kTextTrayTip[] = L"Morvane\u8f6f\u4ef6\u5df2\u6700\u5c0f\u5316\uff0c\u70b9\u51fb\u5f39\u51fa";
// "TalvoPDF converter", the product's folder under "Velmor".
constexpr wchar_t kProductFolderName[] = L"TalvoPDF\u8f6c\u6362\u5668";
