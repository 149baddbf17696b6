// pa_render: to be written
