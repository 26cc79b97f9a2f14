// car-neutral: puts the outputs of this vehicle's model to neutral, for when the
// controller ended in a way no handler of its own could catch (SIGKILL, the OOM
// killer): a PWM output keeps its last value after the process is gone. The
// service runs it after every stop of the controller.
//
// It reads the same settings and the same id file (or the newest usable backup)
// as the controller, sets the model's pins up as the controller does and writes
// their neutral values; it never waits for an id. Exit status:
//   0  the outputs are at neutral
//   1  no usable id, or an id whose model is unknown: no outputs are known,
//      nothing was written
//   2  a setting does not parse (reported on standard error)
//   3  the board could not be set up
//   4  a controller runs on this board (named on standard error): its outputs
//      are its own, nothing was written
#include <wiringPi.h>

#include <cstdio>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "core/board_lock.h"
#include "core/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"

int main(void)
{
    if (settings_load() != 0) {
        return 2;
    }
    // A live controller keeps its board. After the controller has ended the
    // lock is free (the kernel let it go with the process); a lock that cannot
    // be opened at all does not keep the outputs from neutral.
    if (board_lock_take("car-neutral") == board_lock_result::held_by_other) {
        return 4;
    }
    // Without the log the outputs still go to neutral.
    const bool logging = mylog_init() == 0;
    const char *id = device_id_read_once();
    const int model = device_model_of(id);
    if (model == 0) {
        std::fprintf(stderr, "car-neutral: no usable device id with a known model\n");
        my_zlog_warn("car-neutral: 没有可用的设备ID或型号未知，未写输出");
        if (logging) {
            my_log_close();
        }
        return 1;
    }
    if (wiringPiSetup() == -1) {
        std::fprintf(stderr, "car-neutral: WiringPi setup failed\n");
        my_zlog_fatal("WiringPi setup failed!");
        if (logging) {
            my_log_close();
        }
        return 3;
    }
    // The set-up ends with the model's neutral; the idle stop's resets follow.
    device_init(model);
    device_stop(model);
    my_zlog_info("car-neutral: 型号%d的输出已回到中位", model);
    if (logging) {
        my_log_close();
    }
    return 0;
}
