// pa_capture: to be written
