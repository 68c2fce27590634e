// Français.
I18N_DICTS['fr'] = {
  zediz: {
    update: { available: 'La version {ver} est disponible', open: 'Télécharger', dismiss: 'Fermer' },
    picker: {
      title: 'Choisir votre avatar', sub: 'Choisissez ce qui vous représente dans le salon. Vous pouvez le changer à tout moment.',
      src_window: 'Fenêtre', src_camera: 'Caméra', src_image: 'Image', src_spout: 'Spout2', image_last: 'Image précédente',
      image_other: 'Autre image…', later: 'Plus tard', spout_applied: 'Affichage de la source Spout2 {name}',
    },
    entry: {
      tagline: 'Retrouvez-vous en avatars et streamez ensemble', bg_c1_title: 'Première couleur', bg_c2_title: 'Deuxième couleur',
      dir_v: 'Vertical', dir_h: 'Horizontal', dir_diag_dr: 'Diagonale (vers le bas à droite)', dir_diag_dl: 'Diagonale (vers le bas à gauche)',
    },
    stream: {
      btn: 'Mode stream', btn_on: 'Mode stream activé', title: 'Figer la scène et garder le canevas propre pour le stream',
      banner: 'La scène ne peut pas être modifiée en mode stream. Désactivez d’abord le mode stream.', release: 'Désactiver',
      howto: 'Le mode stream est activé : capturez la vue stream dans votre logiciel de diffusion. Appuyez sur « Désactiver » pour modifier à nouveau.',
      help_title: 'Fonctionnement du mode stream', fps: 'vue {fps} i/s',
    },
    header: {
      not_joined: 'Hors salon', id_btn_title: 'Copier le code du salon', share_title: 'Copier le lien d’invitation',
      leave_title: 'Quitter le salon', lock_title: 'Verrouiller',
    },
    toast: {
      not_joined: 'Vous n’êtes pas encore dans un salon', code_copied: 'Code du salon {code} copié',
      url_copied: 'Lien d’invitation copié', no_camera: 'Aucune caméra trouvée',
      no_spout: 'Aucune source Spout2 pour l’instant. Votre avatar apparaîtra dès qu’une démarrera.',
      no_clipboard_image: 'Le presse-papiers ne contient pas d’image',
    },
  },
  camcut: { failed: 'Le détourage de l’arrière-plan a échoué et a été désactivé' },
  photo: { btn: 'Photo', shoot: 'Prendre la photo', saved: '{name} enregistrée', empty: 'Rien à enregistrer pour l’instant', failed: 'Impossible d’enregistrer la photo' },
  entry: {
    tagline: 'Retrouvez-vous en avatars et streamez ensemble', name_label: 'Nom', name_ph: 'Nom affiché (20 caractères max.)',
    title_label: 'Titre', title_ph: 'Titre (30 caractères max.)', bg_label: 'Fond de la carte de nom', bg_enable: 'Utiliser un fond',
    bg_grad: 'Dégradé', create_btn: 'Créer un salon', or_divider: 'ou', code_label: 'Code du salon', code_ph: 'Code à 6 caractères',
    join_btn: 'Rejoindre', guide_link: 'Guide', legal_link: 'Conditions', contact_link: 'Communauté',
  },
  reconnect: { heading: 'Connexion perdue. Reconnexion…', btn: 'Se reconnecter maintenant' },
  room: {
    role_guest: 'Membre', role_host: 'Hôte', connecting: 'Connexion…', leave: 'Quitter', mode_a: 'A Partagé', mode_b: 'B Personnel',
    mode_c: 'C Partage d’écran', trim: 'Rogner', trim_confirm: 'Appliquer', trim_cancel: 'Annuler',
  },
  guide: {
    snap: 'Aimanter au guide', hide: 'Masquer le guide', showing: 'Guide de disposition', show: 'Afficher le guide',
    toast_unmatched: 'Certaines places sont encore libres ; le guide montre où elles se trouvent',
    image_failed: 'Pas encore d’aperçu, enregistré sans image',
  },
  roombg: {
    title: 'Fond du salon', too_large: 'L’image est trop grande, même à la qualité la plus basse',
    toast_offered: 'Votre fond a été proposé au salon', video_too_large: 'La vidéo dépasse 8 Mo',
    video_too_long: 'La vidéo dure plus de 30 secondes', video_too_big: 'La vidéo dépasse 1920×1080',
    video_unreadable: 'Impossible de lire la vidéo',
  },
  roomitem: {
    add: 'Ajouter un objet', you: 'Vous', full: 'Vous pouvez placer jusqu’à {n} objets',
    fail_type: 'Ce type de fichier n’est pas pris en charge', fail_size: 'Le fichier est trop volumineux', fail_side: 'L’image est trop grande',
    fail_url: 'Impossible de préparer l’image', fail_decode: 'Impossible de lire l’image', need_room: 'Rejoignez d’abord un salon',
    remove: 'Retirer', reset_size: 'Taille d’origine',
  },
};
