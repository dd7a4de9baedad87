// The main dialog: one personal configuration in four panes. Its record,
// the process-wide state of loading, saving and starting, and the
// operations the drive and detail dialogs share with it.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>
#include <vector>

struct dev_info;

// The record's widget fields, in creation order.
#define MAIN_DIALOG_WIDGETS(F) \
    F(sessionLabel) \
    F(maindialogHelpButton) \
    F(maindialogCancelButton) \
    F(startButton) \
    F(saveAsButton) \
    F(saveButton) \
    F(form1) \
    F(optionsButton) \
    F(drivesButton) \
    F(devicesButton) \
    F(displayButton) \
    F(separatorGadget2) \
    F(separatorGadget3) \
    F(devicesForm) \
    F(labelGadget3) \
    F(COMframe) \
    F(COMform) \
    F(COM1Pane) \
    F(optionMenu_p_b1) \
    F(COM1Menu) \
    F(COM2Pane) \
    F(optionMenu_p_b2) \
    F(COM2Menu) \
    F(labelGadget4) \
    F(LPTframe) \
    F(LPTform) \
    F(timeoutLabelG) \
    F(LPT1Pane) \
    F(LPT1Button1) \
    F(LPT1Menu) \
    F(arrowButton) \
    F(arrowButton2) \
    F(LPT1Text) \
    F(LPT2Pane) \
    F(LPT2Button1) \
    F(LPT2Menu) \
    F(LPT2upArrow) \
    F(arrowButton4) \
    F(LPT3Pane) \
    F(LPT3Button1) \
    F(LPT3Menu) \
    F(LPT3upArrow) \
    F(arrowButton6) \
    F(LPT2Text) \
    F(LPT3Text) \
    F(frame5) \
    F(form6) \
    F(devicesStatusLabel) \
    F(devicesDetailButton) \
    F(devicesScrolledWindow) \
    F(devicesList) \
    F(labelGadget7) \
    F(optionsForm) \
    F(labelGadget11) \
    F(winSelectionFrame) \
    F(winSelectionForm) \
    F(winSelectionRC) \
    F(win95Button) \
    F(win31Button) \
    F(enhModeButton) \
    F(pagingButton) \
    F(winSelectionLabelG) \
    F(autoexecFrame) \
    F(autoexecForm) \
    F(autoSystemButton) \
    F(autoPersonalButton) \
    F(autoMenu) \
    F(menuBar_p1) \
    F(autoSystemMenuButton) \
    F(autoPersonalMenuButton) \
    F(autoOtherMenuButton) \
    F(menuBar_top_b1) \
    F(autoOtherButton) \
    F(autoBrowse) \
    F(labelGadget13) \
    F(autoOtherText) \
    F(labelGadget12) \
    F(configsysFrame) \
    F(configsysForm) \
    F(configSystemButton) \
    F(configPersonalButton) \
    F(configMenu) \
    F(menuBar_p2) \
    F(configSystemMenuButton) \
    F(configPersonalMenuButton) \
    F(configOtherMenuButton) \
    F(menuBar_top_b2) \
    F(configOtherButton) \
    F(configBrowse) \
    F(labelGadget2) \
    F(configOtherText) \
    F(labelGadget14) \
    F(frame9) \
    F(form10) \
    F(commandText) \
    F(frame1) \
    F(form2) \
    F(standardLabelGadget) \
    F(arrowButton3) \
    F(arrowButton5) \
    F(standardMemTextF) \
    F(EMSIncArrow) \
    F(EMSDecArrow) \
    F(EMSMemTextF) \
    F(EMSLabelGadget) \
    F(labelGadget1) \
    F(drivesForm) \
    F(frame16) \
    F(form13) \
    F(addButton) \
    F(delButton) \
    F(propertiesButton) \
    F(startPersonalButton) \
    F(driveLabelG) \
    F(driveWindow) \
    F(driveList) \
    F(labelGadget25) \
    F(labelGadget15) \
    F(displayForm) \
    F(labelGadget6) \
    F(dosSizeFrame) \
    F(dosSizeForm) \
    F(optionMenu_p1) \
    F(autoFontButton) \
    F(smallFontButton) \
    F(mediumFontButton) \
    F(dosFontMenu) \
    F(optionMenu_p2) \
    F(scaleAutoButton) \
    F(scaleX1Button) \
    F(scaleX2Button) \
    F(scaleMenu) \
    F(optionMenu_p3) \
    F(displayAutoButton) \
    F(displayMDAButton) \
    F(displayHercButton) \
    F(displayCGAButton) \
    F(displayVGAButton) \
    F(displayMenu) \
    F(colormapLabelG) \
    F(win31SizeFrame) \
    F(windowsSizeForm) \
    F(rowColumn5) \
    F(windowSizeAutoButton) \
    F(windowSizeCustomButton) \
    F(rowColumn7) \
    F(labelGadget38) \
    F(labelGadget39) \
    F(widthScale) \
    F(heightScale) \
    F(pushButton4) \
    F(labelGadget40) \
    F(win31SizeLabelG) \
    F(frame4) \
    F(form3) \
    F(sharedColorButton) \
    F(labelGadget42) \
    F(frame11) \
    F(colorLevel) \
    F(colorHighButton) \
    F(colorMediumButton) \
    F(colorLowButton) \
    F(privateColorButton) \
    F(labelGadget43) \
    F(frame14) \
    F(rowColumn9) \
    F(option_1_Button) \
    F(option_2_Button) \
    F(autofreezeButton) \
    F(clipboardButton) \
    F(labelGadget60) \
    F(frame64) \
    F(form61) \
    F(showmenuButton) \
    F(unzoomButton)

struct main_dialog_context {
#define MAIN_DIALOG_FIELD(name) Widget name;
    MAIN_DIALOG_WIDGETS(MAIN_DIALOG_FIELD)
#undef MAIN_DIALOG_FIELD
    int changed;
    Widget current_pane;
    Widget current_pane_button;
    Widget parent;
    const char* option;
};

// The shown main dialog's record (nullptr before one is opened) and its form.
extern main_dialog_context* main_context;
extern Widget maindialog;
// A copy of the name of the configuration being edited.
extern char* config_name;

// Session type of the edited configuration; the two Windows flags follow
// the Windows-type toggles.
extern int is_dos_session, is_win31_session, is_win9x_session, is_windows_session;
// The configuration as read is a Windows 9x one.
extern int loaded_win9x;

// One class of the administrator's tokens; the printer and custom lists
// also hold each token's record.
struct token_list {
    char** names = nullptr;
    char** descriptions = nullptr;
    int count = 0;
    dev_info** infos = nullptr;
};
extern token_list com1_tokens, com2_tokens, drive_tokens, printer_tokens, custom_tokens;

// The driver's answer whether Windows enhanced mode may run (1, 0, or -1
// when it cannot be asked); tests put their own answer here.
extern int (*enh_allowed_query)();

Widget build_maindialog();
int initConfigWidgets();
void show_ems_controls(int flag);
int load_com_tokens(int cls);
int load_printer_tokens();
int load_custom_tokens();
int fill_custom_devices();
Widget add_device_toggle(Widget row_column, const char* name, const char* label_text);

// Reading the controls back, the conflict rule, saving and quitting.
int getConfig();
// The 0-based child positions of the set toggles of a row-column, in order.
std::vector<int> get_set_toggles(Widget row_column);
int get_custom_devices();
int check_conflicts();
void quit_maindialog();
void start_session();
void show_pane_help();
void swap_colors(Widget w);
void customDeviceToggled(Widget toggle, XtPointer, XtPointer);

// Personal drive of the edited configuration (a lower-case letter, or 0).
char get_personal_drive();
void set_personal_drive(char letter);

// The Drives pane and drive properties.
void fill_drive_list();
struct devprop_record {
    std::uint32_t kind;
    std::uint32_t flags;
    std::uint32_t reserved;
    char* location;
    char letter;
};
void get_drive_record(char letter, devprop_record* state);
void set_drive_record(char letter, const devprop_record* state);
Widget create_devprop(Widget parent, const char* title, int is_new, char letter);
void check_drive_directory(const char* description);
void drive_selected(Widget list, XtPointer, XtPointer call);

// The custom device detail viewer.
Widget create_detaildialog(Widget parent, Widget row_column);
void fill_detail_list(Widget row_column, Widget list, int mode);
void show_device_detail(int line, Widget text);

// The configuration list's two fixed entries: the System-Wide
// Administration and Personal Windows Setup dialogs (admin.cpp); the volume
// dialog and startup file editing are in admin.h.
void open_admin_dialog(Widget parent);
void open_personal_windows_setup(Widget parent);
