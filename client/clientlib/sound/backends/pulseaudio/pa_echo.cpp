// pa_echo: to be written
