// Español.
I18N_DICTS['es'] = {
  zediz: {
    update: { available: 'La versión {ver} está disponible', open: 'Descargar', dismiss: 'Cerrar' },
    picker: {
      title: 'Elige tu avatar', sub: 'Elige lo que te muestra en la sala. Puedes cambiarlo cuando quieras.', src_window: 'Ventana',
      src_camera: 'Cámara', src_image: 'Imagen', src_spout: 'Spout2', image_last: 'Imagen anterior', image_other: 'Otra imagen…',
      later: 'Más tarde', spout_applied: 'Mostrando el emisor Spout2 {name}',
    },
    entry: {
      tagline: 'Reuníos como avatares y transmitid juntos', bg_c1_title: 'Primer color', bg_c2_title: 'Segundo color',
      dir_v: 'Vertical', dir_h: 'Horizontal', dir_diag_dr: 'Diagonal (abajo a la derecha)', dir_diag_dl: 'Diagonal (abajo a la izquierda)',
    },
    stream: {
      btn: 'Modo directo', btn_on: 'Modo directo activado', title: 'Congela el escenario y deja el lienzo limpio para el directo',
      banner: 'El escenario no se puede editar en modo directo. Desactiva primero el modo directo.', release: 'Desactivar',
      howto: 'El modo directo está activado: captura la vista de directo en tu programa de streaming. Pulsa «Desactivar» para volver a editar.',
      help_title: 'Cómo funciona el modo directo', fps: 'vista {fps} fps',
    },
    header: {
      not_joined: 'Fuera de la sala', id_btn_title: 'Copiar el código de la sala', share_title: 'Copiar el enlace de invitación',
      leave_title: 'Salir de la sala', lock_title: 'Bloquear',
    },
    toast: {
      not_joined: 'Todavía no estás en una sala', code_copied: 'Código de sala {code} copiado', url_copied: 'Enlace de invitación copiado',
      no_camera: 'No se encontró ninguna cámara', no_spout: 'Aún no hay emisor Spout2. Tu avatar aparecerá en cuanto se inicie uno.',
      no_clipboard_image: 'No hay ninguna imagen en el portapapeles',
    },
  },
  camcut: { failed: 'El recorte del fondo falló y se ha desactivado' },
  photo: { btn: 'Foto', shoot: 'Hacer foto', saved: 'Se guardó {name}', empty: 'Todavía no hay nada que guardar', failed: 'No se pudo guardar la foto' },
  entry: {
    tagline: 'Reuníos como avatares y transmitid juntos', name_label: 'Nombre', name_ph: 'Nombre visible (hasta 20)',
    title_label: 'Título', title_ph: 'Título (hasta 30)', bg_label: 'Fondo de la tarjeta de nombre', bg_enable: 'Usar un fondo',
    bg_grad: 'Degradado', create_btn: 'Crear una sala', or_divider: 'o', code_label: 'Código de sala', code_ph: 'Código de 6 caracteres',
    join_btn: 'Unirse', guide_link: 'Guía', legal_link: 'Condiciones', contact_link: 'Comunidad',
  },
  reconnect: { heading: 'Se perdió la conexión. Reconectando…', btn: 'Reconectar ahora' },
  room: {
    role_guest: 'Miembro', role_host: 'Anfitrión', connecting: 'Conectando…', leave: 'Salir', mode_a: 'A Compartido',
    mode_b: 'B Personal', mode_c: 'C Compartir pantalla', trim: 'Recortar', trim_confirm: 'Aplicar', trim_cancel: 'Cancelar',
  },
  guide: {
    snap: 'Ajustar a la guía', hide: 'Ocultar la guía', showing: 'Guía de disposición', show: 'Mostrar la guía',
    toast_unmatched: 'Hay puestos sin nadie todavía; la guía muestra dónde van', image_failed: 'Aún no hay vista previa; se guardó sin imagen',
  },
  roombg: {
    title: 'Fondo de la sala', too_large: 'La imagen es demasiado grande incluso con la calidad más baja',
    toast_offered: 'Has ofrecido tu fondo a la sala', video_too_large: 'El vídeo ocupa más de 8 MB',
    video_too_long: 'El vídeo dura más de 30 segundos', video_too_big: 'El vídeo supera 1920×1080',
    video_unreadable: 'No se pudo leer el vídeo',
  },
  roomitem: {
    add: 'Añadir un objeto', you: 'Tú', full: 'Puedes colocar hasta {n} objetos', fail_type: 'Este tipo de archivo no se puede usar',
    fail_size: 'El archivo es demasiado grande', fail_side: 'La imagen es demasiado grande', fail_url: 'No se pudo preparar la imagen',
    fail_decode: 'No se pudo leer la imagen', need_room: 'Primero únete a una sala', remove: 'Quitar', reset_size: 'Tamaño original',
  },
};
